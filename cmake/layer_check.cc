// The one source of every kestrava_layer_check_* library: the layer's own
// objects come in whole beside it, so this file only gives the library a
// translation unit of its own.
