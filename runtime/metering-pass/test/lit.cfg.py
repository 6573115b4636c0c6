# lit configuration of the metering pass's IR tests: each .ll file runs its RUN lines, opt
# with the plugin and then FileCheck. The build writes lit.site.cfg.py, which names the
# plugin and the LLVM tools and then loads this file.
import os

import lit.formats

config.name = "kel-metering"
config.test_format = lit.formats.ShTest(execute_external=False)
config.suffixes = [".ll"]
config.test_source_root = os.path.dirname(__file__)
config.test_exec_root = config.kel_test_exec_root

config.substitutions.append(("%plugin", config.kel_plugin))
config.substitutions.append(("%salt", config.kel_salt))
# opt and FileCheck of LLVM 14, ahead of any other on the search path.
config.environment["PATH"] = os.pathsep.join([config.llvm_tools_dir, config.environment.get("PATH", "")])
