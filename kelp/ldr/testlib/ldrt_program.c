/* A program for the classifier, built once as a position-independent executable and once not. */
int main(void) { return 0; }
