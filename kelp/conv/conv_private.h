#ifndef KELP_CONV_CONV_PRIVATE_H
#define KELP_CONV_CONV_PRIVATE_H

/* Inside the schema converter only. */

/* True once a class comparison has been made (the comparison list has storage); schema
   directories may no longer change then. */
bool CONV__comparisons_exist();
/* At the converter's last stop: frees every comparison with its entries and the list. */
void CONV__free_comparisons();

#endif
