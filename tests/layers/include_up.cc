// Planted as a file of the types layer: the store lies above types, so its
// header is not on the layer's include path and this must not compile.
#include <store/store.h>
