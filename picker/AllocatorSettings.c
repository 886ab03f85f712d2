/* Settings jemalloc reads at its start, for the programs linked with it
   (vexil_allocator in cmake/VexilTargets.cmake).
   Freed pages go back to the system over about a second (dirty_decay_ms),
   with no second, lazier stage (muzzy_decay_ms). With the default ten
   seconds, what a first sync of a large library freed was given back in
   pieces during the next picks, milliseconds each. No background thread is
   started: an idle program must not wake. */
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
