#include "capsule/writer.h"

#include <utility>

#include "base/bytes.h"
#include "capsule/capsule.h"

namespace skiffgate::capsule {

namespace {

// AppendDatagram's bytes, with the header built in place and appended in one piece: this runs
// for every packet sent, and byte-wise appends were a visible part of its cost.
void appendDatagram(std::vector<uint8_t>& out, std::span<const uint8_t> pkt) {
  uint8_t head[1 + 8 + 1];
  head[0] = static_cast<uint8_t>(kTypeDatagram);
  const uint64_t len = pkt.size() + 1;  // the context ID and the packet
  const size_t n = base::VarintLen(len);
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; i++) head[1 + i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
  head[1] |= prefix;
  head[1 + n] = 0;  // context ID 0: a whole IP packet
  out.insert(out.end(), head, head + n + 2);
  out.insert(out.end(), pkt.begin(), pkt.end());
}

}  // namespace

Writer::Writer(base::Writer& stream, Func flush, Func abort)
    : stream_(stream), flush_(std::move(flush)), abort_(std::move(abort)) {
  task_ = std::thread([this] { run(); });
}

Writer::~Writer() { Close(); }

std::unique_ptr<Writer> NewWriter(base::Writer& stream, Writer::Func flush, Writer::Func abort) {
  return std::make_unique<Writer>(stream, std::move(flush), std::move(abort));
}

base::Error Writer::WriteDatagram(std::span<const uint8_t> pkt) {
  return WriteDatagrams(std::span<const std::span<const uint8_t>>(&pkt, 1));
}

base::Error Writer::WriteDatagrams(std::span<const std::span<const uint8_t>> pkts) {
  std::unique_lock lock(mu_);
  // An idle writer (nothing queued, nobody writing) lets the caller write on its own thread:
  // handing the capsules to the task would cost a wake-up of the task and a sleep after its
  // write, two context switches per batch, where the write itself is the same. Under load the
  // caller's next device read waits for the write meanwhile, and the device's queue holds what
  // arrives; callers that find a write under way queue their capsules, and those collect into
  // one write of the task.
  const bool inline_write = !closed_ && !err_ && !writing_ && pending_.empty();
  if (inline_write) writing_ = true;
  bool queued = false;
  for (const std::span<const uint8_t>& pkt : pkts) {
    if (!closed_ && !err_ && pending_.size() > kMaxPending) {
      if (inline_write) {
        writeLocked(lock);
      } else {
        // What this batch queued so far must leave before there is room for the rest.
        if (queued) kick_.Raise();
        queued = false;
        waiting_++;
        space_.wait(lock, [&] { return closed_ || err_ || pending_.size() <= kMaxPending; });
        waiting_--;
      }
    }
    if (closed_ || err_) {
      base::Error err = closed_ ? base::ErrClosed : err_;
      if (inline_write) release(lock);
      return err;
    }
    appendDatagram(pending_, pkt);
    queued = true;
  }
  if (inline_write) {
    if (queued && !closed_ && !err_) writeLocked(lock);
    base::Error err = closed_ ? base::Error() : err_;
    release(lock);
    return err;
  }
  // One pending kick is enough: the task takes everything queued when it wakes.
  if (queued) kick_.Raise();
  return base::Error();
}

void Writer::writeLocked(std::unique_lock<std::mutex>& lock) {
  // Take the filled buffer; callers go on appending into the spare one.
  std::vector<uint8_t> out;
  out.swap(pending_);
  pending_.swap(spare_);
  lock.unlock();

  base::Error err;
  base::Result<size_t> n = stream_.Write(out);
  if (!n.ok()) {
    err = n.error();
  } else if (flush_) {
    err = flush_();
  }

  lock.lock();
  out.clear();
  spare_.swap(out);
  if (err && !err_) err_ = err;
  space_.notify_all();
}

void Writer::release(std::unique_lock<std::mutex>& lock) {
  writing_ = false;
  // Capsules queued behind the inline write go out with the task, and a closed or failed writer
  // lets the task end. The kick is raised with mu_ held: once the task has seen it and ended,
  // Close may free the Writer, and this caller must no longer touch it.
  if (!pending_.empty() || closed_ || err_) kick_.Raise();
  lock.unlock();
}

void Writer::run() {
  for (;;) {
    kick_.Wait();
    std::unique_lock lock(mu_);
    for (;;) {
      if ((closed_ || err_) && !writing_) {
        lock.unlock();
        done_.Set();
        return;
      }
      // An inline writer raises the kick again when it leaves with capsules queued behind it.
      if (pending_.empty() || writing_) break;
      writing_ = true;
      writeLocked(lock);
      writing_ = false;
    }
  }
}

base::Error Writer::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      space_.notify_all();
    }
    kick_.Raise();
    // Closing the connection is what ends a write stuck in the stream.
    if (abort_) close_err_ = abort_();
    done_.Wait();
    if (task_.joinable()) task_.join();
    std::lock_guard lock(mu_);
    std::vector<uint8_t>().swap(pending_);
    std::vector<uint8_t>().swap(spare_);
  });
  return close_err_;
}

}  // namespace skiffgate::capsule
