// Everything the terminal tests drive the program with, for a test to include at once.
#pragma once

#include "pty/session.h"
#include "pty/form_script.h"
#include "pty/process.h"
#include "pty/long_advert.h"
