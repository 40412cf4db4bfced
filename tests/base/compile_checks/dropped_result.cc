// Compiled at configure time by tests/base/CMakeLists.txt: a Result dropped without (void) must
// not compile. QV_DROP names the Result that is dropped; without it both are dropped with
// (void), which must compile, so the check cannot pass by failing for another reason.
#include "base/error.h"

qv::Result<int> Count();
qv::Result<void> Flush();

void Use() {
#if defined(QV_DROP_VALUE)
  Count();
#elif defined(QV_DROP_VOID)
  Flush();
#else
  (void)Count();
  (void)Flush();
#endif
}
