// Linked into every test program: a storage request made while the calling
// thread holds a catalog write transaction aborts the program (and any agent
// it starts, which inherits the environment).
#include <cstdlib>

namespace {

const bool strictGuardOn = [] {
    ::setenv("ZARV_STRICT_TRANSACTION_GUARD", "1", 1);
    return true;
}();

} // namespace
