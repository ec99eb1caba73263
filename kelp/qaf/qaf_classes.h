#ifndef KELP_QAF_QAF_CLASSES_H
#define KELP_QAF_QAF_CLASSES_H

/* The class initialisers of the schema "QAF", in the order QAF_init_methods runs them. Each
   builds its class's method tables the first time and gives them to the class record again on
   later starts. The two folder kinds take QAF_folder's tables until they get their own. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

ZR_EXPORT void QAF_module_root__init_class(void);
ZR_EXPORT void QAF_folder__init_class(void);
ZR_EXPORT void QAF_external_folder__init_class(void);
ZR_EXPORT void QAF_sstg_folder__init_class(void);
ZR_EXPORT void QAF_file_map__init_class(void);
ZR_EXPORT void QAF_ss_node__init_class(void);
ZR_EXPORT void QAF_file_folders__init_class(void);

ZR_END_C

#endif
