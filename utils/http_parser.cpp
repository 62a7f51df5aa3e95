#include "utils/http_parser.h"

namespace kel_upnp {
namespace utils {

int HTTPParser::Parse(void* data, const unsigned& length, boost::shared_ptr<HTTPInfo>& message) {
  return Parse(data, length, message, Limits());
}

int HTTPParser::Parse(void*, const unsigned&, boost::shared_ptr<HTTPInfo>&, const Limits&) {
  return 1;
}

}  // namespace utils
}  // namespace kel_upnp
