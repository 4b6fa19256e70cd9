#include "daemonrun/daemonrun.h"

namespace skiffgate::daemonrun {

base::Error Unix(const base::Context&, base::log::HandlerPtr, UnixOptions) {
  // The tunnel manager and the control protocol are not part of this executable yet.
  return base::Error::New("the daemon role is not built yet: no tunnel manager or control socket");
}

}  // namespace skiffgate::daemonrun
