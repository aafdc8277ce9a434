// A loadable module that exports no DllGetClassObject: the host links must
// refuse it cleanly when it sits where a component is expected.
extern "C" __attribute__((visibility("default"))) int QxHostTestNotAComponent() { return 42; }
