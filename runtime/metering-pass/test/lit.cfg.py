# lit configuration of the metering pass's IR tests: each .ll file runs its RUN lines, opt
# with the plugin and then FileCheck; each .c file builds programs through the plugin and
# compares what they print. The build writes lit.site.cfg.py, which names the
# plugin and the LLVM tools and then loads this file.
import os

import lit.formats

config.name = "kel-metering"
config.test_format = lit.formats.ShTest(execute_external=False)
config.suffixes = [".ll", ".c"]
# Inputs/ holds modules that the tests read, not tests.
config.excludes = ["Inputs"]
config.test_source_root = os.path.dirname(__file__)
config.test_exec_root = config.kel_test_exec_root

# The reference form: one hook per block, constants as immediates (with -load=%plugin).
config.substitutions.append(("%one_hook_per_block",
                             "-kel-metering-merge=false -kel-metering-hoist=false "
                             "-kel-metering-constant-table=false"))
config.substitutions.append(("%reference_clang_flags",
                             "-mllvm -kel-metering-merge=false -mllvm -kel-metering-hoist=false "
                             "-mllvm -kel-metering-constant-table=false"))
config.substitutions.append(("%plugin", config.kel_plugin))
# The build's C compiler (clang 14), for programs built through the plugin and run.
config.substitutions.append(("%cc", config.kel_cc))
config.substitutions.append(("%salt", config.kel_salt))
# opt and FileCheck of LLVM 14, ahead of any other on the search path.
config.environment["PATH"] = os.pathsep.join([config.llvm_tools_dir, config.environment.get("PATH", "")])
