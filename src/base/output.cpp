#include "base/output.h"

namespace brelt {

Status FlushOutput(std::ostream& out) {
  // A stream in a failed state does not flush again; its earlier failure is
  // the answer.
  if (out.good()) out.flush();
  if (!out.good()) return Fail(ErrOutputLost);
  return Ok();
}

}  // namespace brelt
