#pragma once

// A messaging engine that hands every call to another one (the program's own), for cycle tests
// that change a single step or hook of it: they derive and override only what they change.

#include <memory>
#include <string>
#include <utility>

#include "msgservice/cycle/messaging_engine.h"

namespace vxtest::cycle {

// An exchanger that hands every step to `inner`.
class TForwardingExchanger : public vx::IClientExchanger {
 public:
  explicit TForwardingExchanger(std::unique_ptr<vx::IClientExchanger> inner)
      : inner_(std::move(inner)) {}
  void FetchStatusReports() override { inner_->FetchStatusReports(); }
  void DispatchUnsentMessages(const std::string& purpose) override {
    inner_->DispatchUnsentMessages(purpose);
  }
  void CheckForNewMessageCredits() override { inner_->CheckForNewMessageCredits(); }
  void AttachPatientStandingOrders() override { inner_->AttachPatientStandingOrders(); }
  void PauseService() override { inner_->PauseService(); }
  void RestartService() override { inner_->RestartService(); }

 protected:
  vx::IClientExchanger& Inner() { return *inner_; }

 private:
  std::unique_ptr<vx::IClientExchanger> inner_;
};

// An engine that hands every call to `inner`; its exchangers are `inner`'s own.
class TForwardingEngine : public vx::IMessagingEngine {
 public:
  explicit TForwardingEngine(std::shared_ptr<vx::IMessagingEngine> inner)
      : inner_(std::move(inner)) {}
  void ServiceStarting(const std::string& stateFolder) override {
    inner_->ServiceStarting(stateFolder);
  }
  void TickStarting() override { inner_->TickStarting(); }
  std::unique_ptr<vx::IClientExchanger> CreateExchanger(vx::TStopRequested stop,
                                                        int32_t vxId) override {
    return inner_->CreateExchanger(std::move(stop), vxId);
  }
  bool ProcessPendingEvents(vx::IEventHost& service) override {
    return inner_->ProcessPendingEvents(service);
  }
  vx::TWaitTotals PostWaitStatistics() override { return inner_->PostWaitStatistics(); }
  vx::TWaitTotals ReportWaitStatistics() override { return inner_->ReportWaitStatistics(); }

 protected:
  vx::IMessagingEngine& Inner() { return *inner_; }

 private:
  std::shared_ptr<vx::IMessagingEngine> inner_;
};

}  // namespace vxtest::cycle
