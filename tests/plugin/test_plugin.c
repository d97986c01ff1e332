// SPDX-License-Identifier: MIT
// A plug-in for the loader tests: one exported function with a recognisable result.
__attribute__((visibility("default"))) int tnTestPluginAnswer(int x) {
    return x * 2 + 1;
}
