// A loadable test module that exports no DllGetClassObject: loading it
// succeeds, asking it for a class object must fail cleanly.
#define QX_TEST_EXPORT extern "C" __attribute__((visibility("default")))

QX_TEST_EXPORT int QxTestModuleMarker() { return 42; }
