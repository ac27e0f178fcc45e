// The bidirectional streams of a gRPC connection (GateActions, Heartbeat,
// StreamObservations). Worker thread only.
#ifndef OSTREL_CONTROLPLANE_SRC_GRPC_STREAM_H_
#define OSTREL_CONTROLPLANE_SRC_GRPC_STREAM_H_

#include <grpcpp/support/async_stream.h>

#include <deque>
#include <memory>
#include <utility>

#include "grpc_core.h"
#include "grpc_trailers_only.h"

namespace ostrel::controlplane::detail {

// A bidirectional stream: one Read and one Write outstanding at a time,
// requests queued in order behind the current Write. A message holding a
// permit releases it when its Write completes. Closed, it half-closes after
// its last Write and counts as ended once the server ends the call: a call
// cancelled instead could lose what the server had not yet read.
template <typename Req, typename Resp>
class Stream {
 public:
  using Prepare = std::unique_ptr<grpc::ClientAsyncReaderWriter<Req, Resp>> (Stub::*)(grpc::ClientContext*,
                                                                                    grpc::CompletionQueue*);
  enum class State { Idle, Starting, AwaitingHeaders, FetchingStatus, Open, Failed };

  explicit Stream(Core& core) : core_(core) {
    start_tag_.done = [this](bool ok) { on_started(ok); };
    headers_tag_.done = [this](bool ok) { on_headers(ok); };
    read_tag_.done = [this](bool ok) { on_read(ok); };
    write_tag_.done = [this](bool ok) { on_written(ok); };
    writes_done_tag_.done = [this](bool ok) {
      if (!core_.ending && !ok) fail();
    };
    finish_tag_.done = [this](bool) { state_ = State::Failed; };
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    rw_.reset();  // before the context it belongs to
  }

  // Starts the call. A set-up stream counts as open once the server's
  // response headers arrive, and until set_up_done() any failure fetches the
  // call's status (failure()) instead of ending the connection. Any other
  // stream is open once started.
  void open(Prepare prepare, bool set_up) {
    set_up_ = set_up;
    core_.authorize(ctx_);
    rw_ = ((*core_.stub).*prepare)(&ctx_, &core_.cq);
    state_ = State::Starting;
    rw_->StartCall(core_.arm(&start_tag_));
  }
  void set_up_done() { set_up_ = false; }

  // Open, or failed with its status fetched.
  bool settled() const { return state_ == State::Open || state_ == State::Failed; }
  // Nothing more is written once the queue is empty: then half-close.
  void close() {
    closing_ = true;
    pump_writes();
  }
  bool failed() const { return state_ == State::Failed; }
  const grpc::Status& failure() const { return status_; }

  // Queues a request. False when the stream is closed; the message is then
  // discarded and its permit released.
  bool queue(Req msg, Limiter* permit) {
    if (state_ == State::Failed) {
      if (permit) permit->release();
      return false;
    }
    pending_.push_back(Inflight{std::move(msg), permit});
    pump_writes();
    return true;
  }

  void cancel() { ctx_.TryCancel(); }

 private:
  struct Inflight {
    Req msg;
    Limiter* permit;  // null when not limited
  };

  void fail() {
    if (set_up_) {
      // Nothing else is outstanding on a stream during set-up but the failed
      // operation, so Finish may follow at once.
      if (state_ == State::FetchingStatus || state_ == State::Failed) return;
      state_ = State::FetchingStatus;
      rw_->Finish(&status_, core_.arm(&finish_tag_));
      return;
    }
    state_ = State::Failed;
    // Once the client is gone the other calls may still be finishing their
    // writes; the worker ends the connection when they are done.
    if (!core_.client_gone) core_.end();
  }
  void on_started(bool ok) {
    if (core_.ending) return;
    if (!ok) return fail();
    if (!set_up_) return become_open();
    state_ = State::AwaitingHeaders;
    rw_->ReadInitialMetadata(core_.arm(&headers_tag_));
  }
  void on_headers(bool ok) {
    if (core_.ending) return;
    if (!ok || trailers_only(ctx_)) return fail();
    become_open();
  }
  void become_open() {
    state_ = State::Open;
    rw_->Read(&resp_, core_.arm(&read_tag_));
    pump_writes();
  }
  void on_read(bool ok) {
    if (core_.ending) return;
    if (!ok) return fail();
    core_.deliver(std::move(resp_));
    resp_ = Resp();
    if (!core_.ending) rw_->Read(&resp_, core_.arm(&read_tag_));
  }
  void on_written(bool ok) {
    writing_ = false;
    if (Limiter* permit = pending_.front().permit) permit->release();
    pending_.pop_front();
    if (core_.ending) return;
    if (!ok) return fail();
    pump_writes();
  }
  void pump_writes() {
    if (state_ != State::Open || writing_ || writes_done_) return;
    if (pending_.empty()) {
      if (!closing_) return;
      writes_done_ = true;
      rw_->WritesDone(core_.arm(&writes_done_tag_));
      return;
    }
    writing_ = true;
    rw_->Write(pending_.front().msg, core_.arm(&write_tag_));
  }

  Core& core_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<Req, Resp>> rw_;
  State state_ = State::Idle;
  bool set_up_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool writes_done_ = false;  // WritesDone issued; nothing is written after it
  std::deque<Inflight> pending_;
  Resp resp_;
  grpc::Status status_;
  Tag start_tag_, headers_tag_, read_tag_, write_tag_, writes_done_tag_, finish_tag_;
};

}  // namespace ostrel::controlplane::detail

#endif  // OSTREL_CONTROLPLANE_SRC_GRPC_STREAM_H_
