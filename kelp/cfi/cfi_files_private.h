#ifndef KELP_CFI_CFI_FILES_PRIVATE_H
#define KELP_CFI_CFI_FILES_PRIVATE_H

/* Attributes, listings and whole-file operations: inside the file interface only. */

/* The protection word of mode bits, and back: a mode bit is given when any of its protection
   bits is set, so write and delete stand for each other. */
unsigned CFI__protection_of_mode(unsigned mode);
unsigned CFI__mode_of_protection(unsigned protection);

#endif
