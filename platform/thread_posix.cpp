/*
 * Runs bodies on std::thread under ids handed out here and keeps a table of the live threads.
 * Start prepares the control block and, when asked, the queue before the thread exists. RunThread
 * then installs the thread's state, runs the body, retires the state and only then marks the
 * control block as ended, which is what Join waits for. Threads not started here get a state at
 * their first CurrentThreadState call, and StateReaper retires it when they exit.
 */
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <unordered_map>

#include "platform/error.h"
#include "platform/text_internal.h"
#include "platform/thread.h"
#include "platform/thread_internal.h"

namespace platform {
namespace detail {

namespace {

std::atomic<std::uint32_t> g_nextThreadId{1};

struct LiveThreads {
  qx::Mutex mu;
  std::unordered_map<std::uint32_t, LiveThread> byId QX_GUARDED_BY(mu);
};

// Never destroyed: threads may still end while the process exits.
LiveThreads& Live() {
  static auto* live = new LiveThreads;
  return *live;
}

thread_local ThreadState* t_state = nullptr;
// Keeps CurrentThreadState from building a second state once StateReaper has deleted the first,
// for instance when another thread_local's destructor asks for one.
thread_local bool t_stateGone = false;
thread_local std::uint32_t t_id = 0;  // survives the state, for code that runs at thread exit

struct StateReaper {
  ~StateReaper() {
    // Must come before the delete because it reads t_state. After RunThread the state is already
    // retired and this returns at once.
    RetireCurrentThread();
    t_stateGone = true;
    delete t_state;
    t_state = nullptr;
  }
};
thread_local StateReaper t_reaper;

ThreadState* InstallState(std::uint32_t id, std::shared_ptr<ThreadControl> control,
                          std::shared_ptr<MessageQueue> queue) {
  (void)&t_reaper;  // makes sure the state is cleaned up when the thread ends
  auto* s = new ThreadState;
  s->id = id;
  s->tid = ::gettid();
  s->control = std::move(control);
  s->queue = std::move(queue);
  t_id = id;
  {
    LiveThreads& live = Live();
    qx::MutexLock lock(live.mu);
    live.byId[id] = LiveThread{id, s->tid, s->control ? s->control->name : std::u16string()};
  }
  t_state = s;
  return s;
}

void RunThread(std::shared_ptr<ThreadControl> control, std::shared_ptr<MessageQueue> queue,
               std::function<void()> body) {
  InstallState(control->id, control, std::move(queue));
  if (!control->name.empty()) {
    // Linux allows 16 bytes including the closing zero and refuses a longer name outright, so the
    // name is cut to 15.
    std::string name = ToUtf8(control->name).substr(0, 15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
  }
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform: thread %u ended by an exception: %s\n", control->id, e.what());
  } catch (...) {
    std::fprintf(stderr, "platform: thread %u ended by an exception\n", control->id);
  }
  body = nullptr;  // release what the body captured before the thread counts as ended
  // Comes before `ended` is set, so a caller released by Join finds the queue closed and the id
  // gone from the live threads.
  RetireCurrentThread();
  {
    qx::MutexLock lock(control->mu);
    // Set under the mutex so that a Join between testing the flag and falling asleep cannot miss
    // the notification.
    control->ended = true;
  }
  control->endedCv.notify_all();
}

}  // namespace

// Destroying a std::thread that is still joinable terminates the process, hence the detach.
ThreadControl::~ThreadControl() {
  // The last handle may go away on the thread itself, or before it ends.
  if (thread.joinable()) thread.detach();
}

std::uint32_t AllocateThreadId() {
  std::uint32_t id;
  // The counter wraps from 4294967295 to 0, and the loop skips that value because id 0 stands for
  // no thread.
  do {
    id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0);
  return id;
}

ThreadState* CurrentThreadState() {
  if (t_state) return t_state;
  if (t_stateGone) return nullptr;
  return InstallState(AllocateThreadId(), nullptr, nullptr);
}

void RetireCurrentThread() {
  // Reads t_state directly, so a thread that never had a state is not given one just to retire it.
  ThreadState* s = t_state;
  if (!s || s->retired) return;
  s->retired = true;
  if (s->queue) {
    RetireQueue(s->queue);
    s->queue.reset();
  }
  LiveThreads& live = Live();
  qx::MutexLock lock(live.mu);
  live.byId.erase(s->id);
}

std::vector<LiveThread> SnapshotLiveThreads() {
  LiveThreads& live = Live();
  qx::MutexLock lock(live.mu);
  std::vector<LiveThread> out;
  out.reserve(live.byId.size());
  for (const auto& [id, t] : live.byId) out.push_back(t);
  return out;
}

}  // namespace detail

Thread Thread::Start(std::function<void()> body, const ThreadOptions& options) {
  if (!body) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return {};
  }
  auto control = std::make_shared<detail::ThreadControl>();
  control->id = detail::AllocateThreadId();
  control->name = options.name;
  std::shared_ptr<detail::MessageQueue> queue;
  if (options.createMessageQueue) queue = detail::CreateRegisteredQueue(control->id);
  try {
    // The new thread may finish at once, but RunThread needs this mutex to set `ended`, so nobody
    // sees `ended` before the std::thread is stored.
    qx::MutexLock lock(control->mu);
    control->thread = std::thread(detail::RunThread, control, queue, std::move(body));
  } catch (const std::system_error&) {
    // The queue was registered before the start and would otherwise stay findable under an id that
    // no thread has.
    if (queue) detail::CloseQueue(control->id);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY_CODE);
    return {};
  }
  Thread t;
  t.control_ = std::move(control);
  return t;
}

std::uint32_t Thread::Id() const { return control_ ? control_->id : 0; }

bool Thread::IsRunning() const {
  if (!control_) return false;
  qx::MutexLock lock(control_->mu);
  return !control_->ended;
}

bool Thread::Join(std::uint32_t timeoutMs) {
  if (!control_) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  if (control_->id == GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  qx::MutexLock lock(control_->mu);
  auto ended = [this]() QX_REQUIRES(control_->mu) { return control_->ended; };
  if (timeoutMs == INFINITE) {
    control_->endedCv.wait(lock, ended);
  } else if (!control_->endedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended)) {
    SetLastError(ERROR_TIMEOUT_CODE);
    return false;
  }
  // RunThread does not take the mutex again after setting `ended`, so joining with it held does
  // not block on it. A repeated Join, or one after Abandon has detached the thread, finds nothing
  // joinable and just answers true.
  if (control_->thread.joinable()) control_->thread.join();
  return true;
}

void Thread::Abandon() {
  if (!control_) return;
  // Raised before the queue is closed, so a thread woken by the closing already sees itself as
  // abandoned.
  control_->abandoned.store(true);
  detail::CloseQueue(control_->id);
  qx::MutexLock lock(control_->mu);
  if (control_->thread.joinable()) {
    if (control_->ended)
      control_->thread.join();
    else
      control_->thread.detach();
  }
}

std::uint32_t GetCurrentThreadId() {
  // Read first because it still answers during thread exit, after the state has been deleted.
  if (detail::t_id != 0) return detail::t_id;
  detail::ThreadState* s = detail::CurrentThreadState();
  return s ? s->id : 0;
}

bool IsCurrentThreadAbandoned() {
  detail::ThreadState* s = detail::CurrentThreadState();
  return s && s->control && s->control->abandoned.load();
}

void Sleep(std::uint32_t ms) {
  if (ms == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform

namespace platform {

ThreadSlot::ThreadSlot() {
  pthread_key_t key;
  // No destructor is registered, so a value left in the slot is not freed at thread exit. `valid_`
  // is separate from the key because 0 can be a real key.
  valid_ = ::pthread_key_create(&key, nullptr) == 0;
  key_ = valid_ ? static_cast<unsigned>(key) : 0;
}

ThreadSlot::~ThreadSlot() {
  if (valid_) ::pthread_key_delete(static_cast<pthread_key_t>(key_));
}

void* ThreadSlot::Get() const { return valid_ ? ::pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr; }

void ThreadSlot::Set(void* value) const {
  if (valid_) ::pthread_setspecific(static_cast<pthread_key_t>(key_), value);
}

}  // namespace platform
