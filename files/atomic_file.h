#pragma once
// The atomic writer lives with the volume library so that every layer can use it.
#include "volume/atomic_file.h"
