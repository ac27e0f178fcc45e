// The unary and server-streaming calls of a gRPC connection. Worker thread
// only.
#ifndef OSTREL_CONTROLPLANE_SRC_GRPC_CALLS_H_
#define OSTREL_CONTROLPLANE_SRC_GRPC_CALLS_H_

#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>

#include <functional>
#include <memory>
#include <utility>

#include "grpc_core.h"

namespace ostrel::controlplane::detail {

// A unary or server-streaming call spawned by dispatch. Done calls are
// reaped by the worker after their last tag returned.
class Call {
 public:
  virtual ~Call() = default;
  void cancel() { ctx_.TryCancel(); }
  bool done() const { return done_; }

 protected:
  grpc::ClientContext ctx_;
  grpc::Status status_;
  Tag tag_;
  bool done_ = false;
};

template <typename Req, typename Resp>
class UnaryCall final : public Call {
 public:
  using Prepare = std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (Stub::*)(grpc::ClientContext*,
                                                                                 const Req&,
                                                                                 grpc::CompletionQueue*);
  // `then`, if set, runs after a successful response was delivered.
  UnaryCall(Core& core, Prepare prepare, const Req& request, std::function<void()> then) {
    core.authorize(ctx_);
    reader_ = ((*core.stub).*prepare)(&ctx_, request, &core.cq);
    reader_->StartCall();
    tag_.done = [this, &core, then = std::move(then)](bool) {
      done_ = true;
      if (core.ending) return;
      if (!status_.ok()) return core.end();
      core.deliver(std::move(response_));
      if (then && !core.ending) then();
    };
    reader_->Finish(&response_, &status_, core.arm(&tag_));
  }
  ~UnaryCall() override { reader_.reset(); }

 private:
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader_;
  Resp response_;
};

// RequestReset: every ResetProgress is delivered in order; an error status
// ends the connection, a clean end only the call.
class ResetCall final : public Call {
 public:
  ResetCall(Core& core, const v0::ResetRequest& request) : core_(core) {
    core.authorize(ctx_);
    reader_ = core.stub->PrepareAsyncRequestReset(&ctx_, request, &core.cq);
    tag_.done = [this](bool ok) { step(ok); };
    reader_->StartCall(core.arm(&tag_));
  }
  ~ResetCall() override { reader_.reset(); }

 private:
  void step(bool ok) {
    if (core_.ending) {
      done_ = true;  // nothing more is issued while the connection ends
      return;
    }
    if (finishing_) {
      done_ = true;
      if (!status_.ok()) core_.end();
      return;
    }
    if (!ok) {
      finishing_ = true;
      reader_->Finish(&status_, core_.arm(&tag_));
      return;
    }
    if (reading_) {
      core_.deliver(std::move(progress_));
      progress_ = v0::ResetProgress();
      if (core_.ending) {
        done_ = true;
        return;
      }
    }
    reading_ = true;
    reader_->Read(&progress_, core_.arm(&tag_));
  }

  Core& core_;
  std::unique_ptr<grpc::ClientAsyncReader<v0::ResetProgress>> reader_;
  v0::ResetProgress progress_;
  bool reading_ = false;  // a Read is what completed
  bool finishing_ = false;
};

}  // namespace ostrel::controlplane::detail

#endif  // OSTREL_CONTROLPLANE_SRC_GRPC_CALLS_H_
