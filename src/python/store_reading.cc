// The Store methods that give stored series and arrays back to Python.
#include "store_class.h"

namespace kestrava::pyext {

void add_reading_methods(StoreClass&) {}

}  // namespace kestrava::pyext
