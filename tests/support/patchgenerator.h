// The patch writer under the names the tests use.
#pragma once

#include "patchgen.h"
#include "tempdir.h"

namespace vntest {

using vnpatchgen::ElementPair;
using vnpatchgen::EnsemblePatchParts;
using vnpatchgen::assembleEnsemblePatch;
using vnpatchgen::emptyParameterSets;
using vnpatchgen::findElementPairs;
using vnpatchgen::makeDiff;
using vnpatchgen::makeEnsemblePatch;
using vnpatchgen::makeEnsemblePatchParts;
using vnpatchgen::serializeStreamSet;

} // namespace vntest
