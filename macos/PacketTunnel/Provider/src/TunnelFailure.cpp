/*
 * Builds the errors with which the provider reports a start or recovery that failed. Every
 * function goes through one local helper that sets the shared domain, so an error is told apart by
 * its code, 1 to 5, which the tests compare by number.
 */
#include "TunnelFailure.h"

#include <memory>

namespace TunnelFailure {
namespace {

platform::Error failure(int code, std::string description,
                        std::optional<std::string> reason = std::nullopt,
                        std::shared_ptr<const platform::Error> underlying = nullptr) {
  platform::Error error;
  error.domain = kDomain;
  error.code = code;
  error.localizedDescription = std::move(description);
  error.failureReason = std::move(reason);
  error.underlyingError = std::move(underlying);
  return error;
}

}  // namespace

platform::Error noConfig() {
  return failure(1,
                 "VLESS-конфиг не передан в providerConfiguration (VantorqVPNHelper должен "
                 "установить его перед connect).");
}

platform::Error socketpairFailed(int errorNumber) {
  return failure(
      2, "Не удалось создать socketpair для Xray (errno " + std::to_string(errorNumber) + ").");
}

// The detail appears twice, inside the description and alone as the reason: "xray" with "tunnel fd
// closed" gives "xray не запустился: tunnel fd closed" and the reason "tunnel fd closed".
platform::Error engineStartFailed(const std::string& engine, const std::string& detail) {
  return failure(3, engine + " не запустился: " + detail, detail);
}

// The platform's error is copied to the heap, so the result does not depend on the lifetime of the
// caller's reference.
platform::Error networkSettings(const platform::Error& platformError) {
  return failure(4, "Ошибка NEPacketTunnelNetworkSettings: " + platformError.localizedDescription,
                 std::nullopt, std::make_shared<const platform::Error>(platformError));
}

platform::Error configRejected(const std::string& message) {
  return failure(5, "Конфигурация Xray отклонена расширением: " + message, message);
}

}  // namespace TunnelFailure
