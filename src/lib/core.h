// The library's parts, for the library's own sources: what they share (base.h), DOS-11 files
// (dos11.h), the reader of an image (tape.h) and the host side (host.h).
#pragma once

#include "base.h"
#include "dos11.h"
#include "host.h"
#include "tape.h"
