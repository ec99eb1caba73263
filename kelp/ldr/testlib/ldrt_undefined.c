/* A library that cannot be loaded: it needs a function that nothing defines. */
extern int ldrt_nowhere(void);

__attribute__((visibility("default"))) int ldrt_undefined(void) { return ldrt_nowhere(); }
