// Per-thread message queues. A thread gets its queue when it asks for one
// (EnsureMessageQueue, its first GetMessage/PeekMessage/MsgWaitForMultipleObjects,
// or ThreadOptions::createMessageQueue); the queue goes away when the thread
// ends, dropping what is still queued. Any thread may post; only the owning
// thread reads. Messages of one producer arrive in the order posted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/event.h"

namespace platform {

constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_USER = 0x0400;
constexpr std::uint32_t PM_NOREMOVE = 0;
constexpr std::uint32_t PM_REMOVE = 1;
// Default number of messages a queue holds before posts to it fail.
constexpr std::size_t kDefaultMessageQueueLimit = 10000;

struct MSG {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

// Gives the calling thread its queue. False once the thread has been given up
// on (Thread::Abandon).
bool EnsureMessageQueue();

// Queues a message for thread `threadId`. False with last error
// ERROR_INVALID_THREAD_ID_CODE when that thread has no queue or has ended,
// ERROR_NOT_ENOUGH_QUOTA_CODE when its queue is full.
bool PostThreadMessage(std::uint32_t threadId, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);

// Asks the calling thread's own loop to end: GetMessage answers WM_QUIT (with
// wParam = exitCode) once the messages already queued have been taken.
void PostQuitMessage(int exitCode);

// Takes the next message of the calling thread's queue, sleeping until one
// arrives. False when the message is WM_QUIT (posted by anyone, or
// PostQuitMessage) or the thread has been given up on; *msg is filled anyway.
bool GetMessage(MSG* msg);

// Non-blocking look at the calling thread's queue; with PM_REMOVE the message
// is taken. True when a message (WM_QUIT included) was there.
bool PeekMessage(MSG* msg, std::uint32_t removeFlags);

// Waits until one of `events` is signalled or the calling thread's queue holds
// a message. WAIT_OBJECT_0 + i for event i (events win over messages, lowest
// index first), WAIT_OBJECT_0 + events.size() for a queued message,
// WAIT_TIMEOUT or WAIT_FAILED. `events` may be empty.
std::uint32_t MsgWaitForMultipleObjects(std::span<Event* const> events, std::uint32_t timeoutMs);
std::uint32_t MsgWaitForMultipleObjects(std::initializer_list<Event*> events, std::uint32_t timeoutMs);

// Called for every message that is dropped unread because the queue goes away
// (its thread ended or was given up on), so that payloads the messages own can
// be freed. It runs on the thread that closes the queue and must not post to it.
using MessageDropHandler = void (*)(const MSG& msg);
// Sets the drop handler of the calling thread's queue (creating the queue).
bool SetMessageDropHandler(MessageDropHandler handler);

// Process-wide limit on the messages a queue holds that its thread has not yet
// taken (0 = none); the default is kDefaultMessageQueueLimit.
void SetMessageQueueLimit(std::size_t limit);
std::size_t GetMessageQueueLimit();

}  // namespace platform
