// A tiny shared library that the dynamic-library tests load.
extern "C" __attribute__((visibility("default"))) int KestrixTestPluginAnswer()
{
    return 42;
}

extern "C"
{
    __attribute__((visibility("default"))) int KestrixTestPluginValue = 7;
}
