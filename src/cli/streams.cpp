#include "cli/streams.h"

namespace tvx {

OutStream& standard_output() {
  static FileStream stream(stdout);
  return stream;
}

OutStream& standard_error() {
  static FileStream stream(stderr);
  return stream;
}

}  // namespace tvx
