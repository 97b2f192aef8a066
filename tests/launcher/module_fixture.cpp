// A bundle module for the loader's test: its entry hands out the module's one object.
extern "C" int* quillmere_fixture_open() {
  static int object = 42;
  return &object;
}
