/*
 * The one RuntimeParams instance that the whole program shares.
 */
#include "util/RuntimeParams.h"

RuntimeParams runtimeParams;
