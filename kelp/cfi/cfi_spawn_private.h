#ifndef KELP_CFI_CFI_SPAWN_PRIVATE_H
#define KELP_CFI_CFI_SPAWN_PRIVATE_H

/* Child programs and machine-format files: inside the file interface only. */

#include <string>

#include "kelp/cfi/cfi.h"

/* The argument vector: slot 0 the program, 1 to 127 the arguments. */
#define CFI__SPAWN_SLOTS 128

/* Empties the argument vector and clears its overfull mark. */
void CFI__reset_arguments();
/* The vector as one line, for the system log and tests only: never run through a shell.
   Slot 0 is not quoted; file-name arguments holding a blank are shown in double quotes. */
std::string CFI__spawn_command_line();
/* The arguments (slots 1 on) as the child receives them. */
int CFI__argument_count();
/* Starts program with the vector; internal status. */
int CFI__spawn(const char* program, const CFI_spawn_options_s* options, int* pid, int* result);
/* Removes a finished child's record; -181 for a running one, 0 otherwise. */
int CFI__forget_child(int pid);
/* The private directory of return-status files, created when missing and checked: a real
   directory of the effective user, without group or other bits. On a failed check, failure
   is returned and a line naming the directory is written to the system log. */
int CFI__status_directory(std::string* dir, int failure);

/* Opens name with a machine-format conversion when its type and the installation ask for one.
 *handled is false when no conversion applies (the caller opens normally). Internal status. */
int CFI__converted_open(const char* name, int mode, int type, int* chan, bool* handled);
/* Called after channel chan was closed with disposition (0 keep): converts back or removes
   the converted copy. convert false only drops the record and the copy. Internal status. */
int CFI__converted_close(int chan, int disposition, bool convert);
/* The old-style header's machine number and version of the file open on chan. */
int CFI__part_file_machine(int chan, int* machine);
int CFI__part_file_version(int chan, int* version);

#endif
