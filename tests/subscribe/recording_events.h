// A ClientEvents that records what would reach the event thread: command
// messages, OnQuoteData posts and OnQuoteDataSyn fires. The event thread
// counts as running. Single-threaded use (the tests call in directly).
#pragma once

#include <string>
#include <vector>

#include "subscribe/client_events.h"

namespace subscribetest {

class RecordingEvents : public qx::subscribe::ClientEvents {
 public:
  struct Post {
    LONG symbolType, dataType;
    DWORD cookie;
    std::u16string topic;  // the modified fields for a fire
  };
  std::vector<Post> posts, syn;
  std::vector<std::u16string> messages;

  void PostCommandMsg(LONG, LONG, std::u16string_view text) override { messages.emplace_back(text); }
  void PostQuoteData(LONG st, LONG dt, DWORD cookie, std::u16string_view topic) override {
    posts.push_back({st, dt, cookie, std::u16string(topic)});
  }
  HRESULT FireOnQuoteDataSyn(LONG st, LONG dt, IDispatch*, std::u16string_view fields) override {
    syn.push_back({st, dt, 0, std::u16string(fields)});
    return S_OK;
  }
  void PostSimpleEvent(UINT) override {}
  void PostSetTopic(std::u16string_view, LONG, std::u16string_view, const VARIANT*) override {}
  void PostGeneralQueryReturn(LONG, std::u16string_view, const VARIANT*) override {}
  void PostUserConfigUpdate(std::u16string_view, std::u16string_view) override {}
  void PostStatusInfo(std::u16string_view, LONG) override {}
  bool PostServerTimeDiff(LONG) override { return true; }
  void PostDisconnectRequest() override {}
  bool ThreadRunning() const override { return true; }
  DWORD ThreadId() const override { return 1; }
};

}  // namespace subscribetest
