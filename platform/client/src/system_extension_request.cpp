#include "platform/system_extension_request.h"

#include <cstdlib>

#include "platform/ipc/messages.h"
#include "platform/vpn_errors.h"
#include "service_client.h"

namespace platform::sysext {

using json = nlohmann::json;
using vpn::detail::replyError;
using vpn::detail::ServiceClient;

std::string systemExtensionsDirectory() {
  const char* directory = std::getenv("VANTORQ_SYSTEM_EXTENSIONS_DIR");
  return directory && *directory ? directory : VANTORQ_DEFAULT_SYSTEM_EXTENSIONS_DIR;
}

Request::Request(std::string bundleIdentifier, std::shared_ptr<dispatch::Queue> queue)
    : bundleIdentifier_(std::move(bundleIdentifier)), queue_(std::move(queue)) {}

std::shared_ptr<Request> Request::activationRequest(std::string bundleIdentifier,
                                                    std::shared_ptr<dispatch::Queue> queue) {
  return std::make_shared<Request>(std::move(bundleIdentifier), std::move(queue));
}

void Request::setDelegate(std::weak_ptr<RequestDelegate> delegate) {
  delegate_ = std::move(delegate);
}

Manager& Manager::shared() {
  static Manager manager;
  return manager;
}

namespace {

ExtensionProperties properties(const json& value) {
  return {ipc::textMember(value, "bundleIdentifier").value_or(""),
          ipc::textMember(value, "bundleVersion").value_or(""),
          ipc::textMember(value, "shortVersion").value_or("")};
}

}  // namespace

void Manager::submitRequest(std::shared_ptr<Request> request) {
  std::string bundlePath =
      systemExtensionsDirectory() + "/" + request->bundleIdentifier() + ".systemextension";
  json body = {{"type", "activate"},
               {"bundleIdentifier", request->bundleIdentifier()},
               {"bundlePath", bundlePath}};
  // The request object lives until its result is delivered: the service holds its place.
  auto onReply = [request](const json& reply) {
    request->queue_->async([request, reply] {
      auto delegate = request->delegate_.lock();
      if (!delegate) return;
      if (auto error = replyError(reply)) return delegate->requestDidFailWithError(*error);
      auto result = ipc::integerMember(reply, "result").value_or(0);
      delegate->requestDidFinishWithResult(static_cast<RequestResult>(result));
    });
  };
  auto onNotice = [request](const json& notice) {
    auto type = ipc::textMember(notice, "type");
    auto id = ipc::idMember(notice);
    if (type == "needsApproval") {
      request->queue_->async([request] {
        if (auto delegate = request->delegate_.lock()) delegate->requestNeedsUserApproval();
      });
    } else if (type == "replace" && id) {
      auto existing = properties(notice.value("existing", json::object()));
      auto replacement = properties(notice.value("replacement", json::object()));
      request->queue_->async([request, existing, replacement, id = *id] {
        auto delegate = request->delegate_.lock();
        // With nobody left to decide, nothing is replaced.
        bool replace = delegate && delegate->actionForReplacingExtension(existing, replacement) ==
                                       ReplacementAction::replace;
        ServiceClient::shared().notify(
            {{"type", "replaceAnswer"}, {"id", id}, {"replace", replace}});
      });
    }
  };
  ServiceClient::shared().request(std::move(body), onReply, onNotice);
}

}  // namespace platform::sysext
