// Linked into the test programs that load the WebKit engine: the leak checker leaves WebKit's own
// allocations that live until the process ends to WebKit (the list of lsan.supp).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libWPEWebKit-1.1.so\n";
}
