#include <iostream>
#include <nlohmann/json.hpp>

#include "VlessConfigConverter.h"
#include "commands.h"
#include "tool_support.h"

namespace vantorq_config_tool {

int parseCommand(const Arguments& arguments) {
  if (arguments.size() != 1) return usageError();
  auto link = vantorq_tools::readLink(arguments[0]);
  if (!link.link) return refuse(link.failure);
  auto parsed = VlessConfigConverter::parseVlessURI(*link.link);
  if (!parsed) {
    // The tunnel's own text first; the rule that failed for whoever asked with -v.
    std::cerr << "malformed VLESS URI\n";
    if (verbose()) std::cerr << VlessConfigConverter::parseFailureReason(*link.link) << '\n';
    return 1;
  }
  // Declaration order, for people reading it.
  const nlohmann::ordered_json record = {
      {"uuid", parsed->uuid},
      {"host", parsed->host},
      {"port", parsed->port},
      {"network", parsed->network},
      {"security", parsed->security},
      {"sni", parsed->sni},
      {"wsPath", parsed->wsPath},
      {"wsHost", parsed->wsHost},
      {"pbk", parsed->pbk},
      {"sid", parsed->sid},
      {"spx", parsed->spx},
      {"fp", parsed->fp},
      {"flow", parsed->flow},
      {"xhttpMode", parsed->xhttpMode},
      {"xhttpExtra", parsed->xhttpExtra},
      {"serviceName", parsed->serviceName},
      {"remark", parsed->remark},
  };
  std::cout << record.dump() << '\n';
  return 0;
}

}  // namespace vantorq_config_tool
