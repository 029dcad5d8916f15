#include "service/console_seat.h"

namespace zevrin::service {

const Error& errNoUser() {
  static const Error e = Error::make("u sesiji nitko nije prijavljen");
  return e;
}

}  // namespace zevrin::service
