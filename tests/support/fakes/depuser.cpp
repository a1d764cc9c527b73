// A fake library that needs depbase.dll.

extern "C" int DepValue();

extern "C" __attribute__((visibility("default"))) int UseDep() {
    return DepValue() + 1;
}
