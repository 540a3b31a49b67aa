// System-extension activation as clients ask for it: a request for a bundle identifier, whose
// delegate answers the replacement question and hears of approval and the result, on the queue
// the request names.
//
// The bundle is found in the client's system extensions directory: VANTORQ_SYSTEM_EXTENSIONS_DIR,
// else the directory fixed when the library was built; its name is the identifier followed by
// ".systemextension". The service checks its code signature before installing anything.
#pragma once

#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/error.h"

namespace platform::sysext {

struct ExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
};

enum class ReplacementAction { cancel, replace };

// Results of a finished request, numbered as the desktop platform numbers them.
enum class RequestResult : int { completed = 0, willCompleteAfterReboot = 1 };

class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  virtual ReplacementAction actionForReplacingExtension(const ExtensionProperties& existing,
                                                        const ExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval() = 0;
  virtual void requestDidFinishWithResult(RequestResult result) = 0;
  virtual void requestDidFailWithError(const Error& error) = 0;
};

class Request {
 public:
  static std::shared_ptr<Request> activationRequest(std::string bundleIdentifier,
                                                    std::shared_ptr<dispatch::Queue> queue);

  // Held weakly, as the platform holds it: the caller keeps its delegate alive.
  void setDelegate(std::weak_ptr<RequestDelegate> delegate);

  const std::string& bundleIdentifier() const { return bundleIdentifier_; }

  Request(std::string bundleIdentifier, std::shared_ptr<dispatch::Queue> queue);

 private:
  friend class Manager;
  const std::string bundleIdentifier_;
  const std::shared_ptr<dispatch::Queue> queue_;
  std::weak_ptr<RequestDelegate> delegate_;  // set before submission
};

class Manager {
 public:
  static Manager& shared();
  // The delegate hears of the request's progress on the request's queue.
  void submitRequest(std::shared_ptr<Request> request);
};

// Where bundles are looked for.
std::string systemExtensionsDirectory();

}  // namespace platform::sysext
