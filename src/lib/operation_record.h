#pragma once
// What a page loaded again learns of the write that runs. The page's
// document can end while one of its writes runs (its web process ended, or
// it was loaded again): the write goes on, and its reply, due to a call
// that is gone, reaches no page. The record keeps the write that took the
// slot last through the dispatcher, its kind in the page's words, its
// request id and its last progress event, so that the page that comes next
// can show it (get_operation_state) and take its reply (await_operation).
// A reply that reached no page waits here for the next page that asks, and
// stays until a page has taken it: handed to a page that goes before it
// arrives, it waits for the next one. One that reached a page is forgotten.
//
// The host tells the record what became of every reply (reply_settled);
// writes tell it of their start and their progress. All methods may be
// called from any thread; answers to waiting calls go through the
// outbound queue.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "outbound_queue.h"

namespace vm::app {

// How a write ended, as its reply tells it.
struct WriteEnd {
  bool succeeded = false;
  // Whether a succeeded write's files were verified, where its reply says
  // (a copy, the test clips, a change of names or its undo); none for a
  // preview or a status read.
  std::optional<bool> verified;
  // A failure's text, as the write gave it.
  std::string failure;
};

class OperationRecord {
 public:
  // `outbound` must outlive the record.
  explicit OperationRecord(OutboundQueue& outbound) : outbound_(outbound) {}

  // A write has taken the slot for the page's call `reply_id`: it replaces
  // whatever the record held. `kind` is the page's name of the write
  // ("prepare", "diagnose", "preview", "maintain", "restore", "status").
  // Calls still waiting for an earlier write are answered null.
  void begin(std::string_view kind, std::optional<std::string> request_id, std::uint64_t reply_id);

  // The host's account of the reply for its call `reply_id`: handed to the
  // call (`delivered`), or not, its document having gone (`ok` and `json`
  // are then the reply, else `json` is unused). Only the replies of the
  // recorded write count, its own and the ones await_reply handed on: one
  // that reached a page ends the record; the write's own that reached no
  // page goes to the calls that wait for it and is kept until one of them,
  // or of the calls that ask later, has been delivered. Main thread.
  void reply_settled(std::uint64_t reply_id, bool delivered, bool ok, std::string json);

  // get_operation_state: the recorded write while its reply has reached no
  // page, as {"kind", "requestId" (or null), "progress" (its last
  // "prepare-progress" payload, or null)}; "null" when there is none.
  std::string state_json();

  // await_operation: answers the page's call `reply_id` with the recorded
  // write's reply, as that write's own call would have been answered: now
  // when the reply has come already, else when it comes; null at once
  // when no write is recorded. The call is answered once; a reply waited
  // for in vain (it reached a page that had ended without the host
  // noticing) is answered null.
  void await_reply(std::uint64_t reply_id);

  // How the recorded write ended, while its reply is kept for a page (it
  // has reached none); nullopt while it runs or when none is kept.
  std::optional<WriteEnd> kept_end();

  // The events of a write: each goes on to `outbound`; the payload of a
  // "prepare-progress" is kept as the recorded write's last progress.
  class Events final : public vm::EventSink {
   public:
    explicit Events(OperationRecord& record) : record_(record) {}
    bool emit(std::string_view name, std::string json_payload) override;

   private:
    OperationRecord& record_;
  };
  Events& events() { return events_; }

 private:
  struct Write {
    std::string kind;
    std::optional<std::string> request_id;
    std::uint64_t reply_id = 0;
    std::string progress;
    // The reply, once it has come back having reached no page.
    bool replied = false;
    bool ok = false;
    std::string reply;
    // The calls the kept reply was handed to, whose fate the host has not
    // told yet.
    std::vector<std::uint64_t> handed;
  };

  // Answers each of `calls` with `ok` and `json`.
  void answer(const std::vector<std::uint64_t>& calls, bool ok, const std::string& json);

  OutboundQueue& outbound_;
  Events events_{*this};
  std::mutex mutex_;
  std::optional<Write> write_;
  std::vector<std::uint64_t> waiting_;
};

}  // namespace vm::app
