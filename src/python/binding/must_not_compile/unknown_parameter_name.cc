// Must not compile: an argument fetched by a name its signature does not
// declare. The build's tests expect the compiler to refuse it with the
// binding's own message.
#include "binding/args.h"

namespace kestrava::py {
namespace {

constexpr Param kCloseParams[] = {kwonly("force", "False")};
constexpr Signature kClose{"close", "Store", Receiver::Self, kCloseParams};

bool close_forced(Args<kClose>& args) { return args.get_or<"forse", bool>(false); }

}  // namespace
}  // namespace kestrava::py
