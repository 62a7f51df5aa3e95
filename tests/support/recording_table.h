// A host's callback table for the flat device API that records every call,
// with copies of the records it was given, before it returns. Plain function
// pointers carry no context, so there is one recorder per process; tests
// Reset it first. A slot can be told to hold its next call until released,
// to see what happens while a report is in flight.
#ifndef KEL_TESTS_SUPPORT_RECORDING_TABLE_H
#define KEL_TESTS_SUPPORT_RECORDING_TABLE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "filetransfer/ftd_api_records.h"

namespace kel_test {

constexpr std::chrono::seconds kReportWaitLimit(20);

enum Slot : int {
  kCreateSession = 0,
  kSessionCancel = 1,
  kSessionClose = 2,
  kItemRequest = 3,
  kItemProgress = 4,
  kItemFinish = 5,
  kItemError = 6,
};

typedef std::optional<std::string> Text;  // nullopt: the record held null

inline Text TextOf(const char* text) { return text ? Text(text) : std::nullopt; }

struct ItemCopy {
  Text name, type, source_url, target_url;
  int64_t length = 0;
  int64_t download_length = 0;
};

struct Report {
  int slot = -1;
  // Slot 0: the id, counts and the flag as it came in.
  Text session_id;
  int total_count = 0;
  int64_t total_bytes = 0;
  bool accept_in = true;
  // Slots 1 to 6: the session record.
  Text status, friendly_name, description, transport_description;
  int64_t total_size = 0, record_total_count = 0, success_count = 0;
  int reason = -1;  // slot 6
  bool items_null = true;
  std::vector<ItemCopy> items;
};

class RecordingTable {
 public:
  static RecordingTable& Get() {
    static RecordingTable table;
    return table;
  }

  // Every slot set.
  static ftdinitcallback Table() {
    return {&CreateSession, &SessionCancel, &SessionClose, &ItemRequest,
            &ItemProgress,  &ItemFinish,    &ItemError};
  }

  void Reset(bool accept = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
    returned_.clear();
    accept_ = accept;
    held_slot_ = -1;
    holding_ = false;
    released_ = false;
    action_slot_ = -1;
    action_ = nullptr;
  }

  std::vector<Report> Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<Report> Reports(int slot) const {
    std::vector<Report> of_slot;
    for (const Report& report : Reports()) {
      if (report.slot == slot) of_slot.push_back(report);
    }
    return of_slot;
  }

  // Waits until `done` holds for the reports; false after the limit.
  bool WaitFor(const std::function<bool(const std::vector<Report>&)>& done,
               std::chrono::milliseconds limit = kReportWaitLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(reports_); });
  }
  bool WaitForSlot(int slot, std::chrono::milliseconds limit = kReportWaitLimit) const {
    return WaitFor(
        [slot](const std::vector<Report>& reports) {
          for (const Report& report : reports) {
            if (report.slot == slot) return true;
          }
          return false;
        },
        limit);
  }

  // The next call of `slot` records itself, then runs `action` on its own
  // thread before it returns.
  void RunInNext(int slot, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    action_slot_ = slot;
    action_ = std::move(action);
  }

  // The next call of `slot` records itself, then waits for Release (at most
  // the wait limit) before it returns.
  void HoldNext(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_slot_ = slot;
    released_ = false;
  }
  bool WaitUntilHolding(std::chrono::milliseconds limit = kReportWaitLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holding_; });
  }
  bool Holding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Calls that have returned, by slot.
  int Returned(int slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReturnedLocked(slot);
  }
  bool WaitReturned(int slot, int count,
                    std::chrono::milliseconds limit = kReportWaitLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ReturnedLocked(slot) >= count; });
  }

 private:
  RecordingTable() = default;

  int ReturnedLocked(int slot) const {
    int count = 0;
    for (int returned : returned_) count += returned == slot ? 1 : 0;
    return count;
  }

  static Report FromSession(int slot, const sessioninfo* session) {
    Report report;
    report.slot = slot;
    if (session != nullptr) {
      report.status = TextOf(session->status);
      report.session_id = TextOf(session->session_id);
      report.friendly_name = TextOf(session->friendly_name);
      report.description = TextOf(session->description);
      report.transport_description = TextOf(session->transport_description);
      report.total_size = session->total_size;
      report.record_total_count = session->total_count;
      report.success_count = session->success_count;
    }
    return report;
  }
  static void CopyItems(Report& report, const transportitem* items) {
    report.items_null = items == nullptr;
    for (const transportitem* item = items; item != nullptr; item = item->next) {
      report.items.push_back({TextOf(item->name), TextOf(item->type), TextOf(item->source_url),
                              TextOf(item->target_url), item->length, item->download_length});
    }
  }

  // Records, then holds when asked to.
  void Record(const Report& report) {
    std::unique_lock<std::mutex> lock(mutex_);
    reports_.push_back(report);
    if (action_slot_ == report.slot) {
      action_slot_ = -1;
      std::function<void()> action = std::move(action_);
      lock.unlock();
      action();
      lock.lock();
    }
    if (held_slot_ == report.slot) {
      held_slot_ = -1;
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kReportWaitLimit, [&] { return released_; });
      holding_ = false;
    }
    returned_.push_back(report.slot);
    changed_.notify_all();
  }

  static void CreateSession(const char* session_id, int total_count, int64_t total_bytes,
                            bool* accept) {
    Report report;
    report.slot = kCreateSession;
    report.session_id = TextOf(session_id);
    report.total_count = total_count;
    report.total_bytes = total_bytes;
    report.accept_in = *accept;
    RecordingTable& table = Get();
    {
      std::lock_guard<std::mutex> lock(table.mutex_);
      *accept = table.accept_;
    }
    table.Record(report);
  }
  static void SessionCancel(const sessioninfo* session) {
    Get().Record(FromSession(kSessionCancel, session));
  }
  static void SessionClose(const sessioninfo* session) {
    Get().Record(FromSession(kSessionClose, session));
  }
  static void WithItems(int slot, const sessioninfo* session, transportitem* items,
                        int reason = -1) {
    Report report = FromSession(slot, session);
    report.reason = reason;
    CopyItems(report, items);
    Get().Record(report);
  }
  static void ItemRequest(const sessioninfo* session, transportitem* items) {
    WithItems(kItemRequest, session, items);
  }
  static void ItemProgress(const sessioninfo* session, transportitem* items) {
    WithItems(kItemProgress, session, items);
  }
  static void ItemFinish(const sessioninfo* session, transportitem* items) {
    WithItems(kItemFinish, session, items);
  }
  static void ItemError(const sessioninfo* session, int reason, transportitem* items) {
    WithItems(kItemError, session, items, reason);
  }

  mutable std::mutex mutex_;  // everything below
  mutable std::condition_variable changed_;
  std::vector<Report> reports_;
  std::vector<int> returned_;
  bool accept_ = true;
  int held_slot_ = -1;
  bool holding_ = false;
  bool released_ = false;
  int action_slot_ = -1;
  std::function<void()> action_;
};

}  // namespace kel_test

#endif
