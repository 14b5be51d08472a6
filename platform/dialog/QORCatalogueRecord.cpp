#include "dialog/QORCatalogueRecord.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "dialog/QORDialogListener.h"
#include "dialog/QORDialogThread.h"
#include "dialog/QORDlgDialog.h"

namespace {
using Lines = QORCatalogueRecord::Lines;

struct Record {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  // While the reading is open: the drivers whose events are still to be asked for, the first
  // event line that waits for its selector, and how many wait.
  std::unordered_set<int> waiting;
  std::size_t nextSelector = 0;
  std::size_t unjoined = 0;
  bool open = true;
};

// Every dialog's record, and the one reading that may be open. Forgets a dialog as it ends.
class Records final : public QORDialogListener {
 public:
  static Records& Get() {
    static Records records;
    return records;
  }

  Record* Find(const QORCommand* dialog) {
    const auto it = byDialog_.find(dialog);
    return it == byDialog_.end() ? nullptr : &it->second;
  }

  void Begin(const std::vector<int>& drivers, std::size_t lines) {
    const auto& live = QORDlgDialog::Instances();
    if (live.empty() || Find(live.back())) return;
    // A dialog that never finished its reading does not hold up the next one's.
    if (Record* unfinished = Open()) unfinished->open = false;
    QORDlgDialog* dialog = live.back();
    Record& record = byDialog_[dialog];
    record.waiting.insert(drivers.begin(), drivers.end());
    // A list of a hundred thousand lines that doubles as it fills holds room for a quarter
    // as many again at its largest.
    record.lines->reserve(lines);
    dialog->AddListener(this);
    open_ = dialog;
    CloseIfDone();
  }

  // The open reading, or null.
  Record* Open() {
    Record* record = open_ ? Find(open_) : nullptr;
    return record && record->open ? record : nullptr;
  }

  // Lines handed out are never edited: they are copied first. Only this thread hands them
  // out, so a count of one means nobody else holds them and cannot come to.
  static Lines& Edit(Record& record) {
    if (record.lines.use_count() > 1) record.lines = std::make_shared<Lines>(*record.lines);
    return *record.lines;
  }

  void CloseIfDone() {
    Record* record = Open();
    if (!record || !record->waiting.empty() || record->unjoined > 0) return;
    record->open = false;
    open_ = nullptr;
  }

 private:
  void DialogEnded(QORDialog* dialog) override {
    byDialog_.erase(dialog);
    if (open_ == dialog) open_ = nullptr;
  }

  std::unordered_map<const QORCommand*, Record> byDialog_;
  const QORCommand* open_ = nullptr;
};

bool OnDialogThread() { return QORDialogThread::Get().IsDialogThread(); }
}  // namespace

std::shared_ptr<const Lines> QORCatalogueRecord::Of(const QORCommand* dialog) {
  const Record* record = Records::Get().Find(dialog);
  return record ? record->lines : nullptr;
}

void QORCatalogueRecord::DriversAsked(const std::vector<int>& driverIds, std::size_t lines) {
  if (!OnDialogThread()) return;
  Records::Get().Begin(driverIds, lines);
}

void QORCatalogueRecord::EventsAsked(int driverId, const std::string& driverName,
                                     const std::vector<std::string>& events) {
  if (!OnDialogThread()) return;
  Records& records = Records::Get();
  Record* record = records.Open();
  if (!record) return;
  if (record->waiting.erase(driverId) == 0) return;
  Lines& lines = Records::Edit(*record);
  lines.push_back({.driverId = driverId, .event = false, .text = driverName});
  for (const std::string& event : events) lines.push_back({.driverId = driverId, .event = true, .text = event});
  record->unjoined += events.size();
  records.CloseIfDone();
}

void QORCatalogueRecord::SelectorMade(Handle handle) {
  if (!OnDialogThread()) return;
  Records& records = Records::Get();
  Record* record = records.Open();
  if (!record) return;
  const Lines& now = *record->lines;
  std::size_t at = record->nextSelector;
  while (at < now.size() && !now[at].event) ++at;
  if (at == now.size()) return;  // a selector made before its line was asked for joins nothing
  Records::Edit(*record)[at].handle = handle;
  record->nextSelector = at + 1;
  --record->unjoined;
  records.CloseIfDone();
}
