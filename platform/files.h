// Files as the programs use them: names (file_names.h), and the files they
// read (input_file.h) and write (output_file.h, record_file.h). Each of
// those headers holds one job; this one gathers them for the programs.
#pragma once

#include "platform/file_names.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/record_file.h"
