// A file rich in descriptive data for the metadata, chapter and disposition
// tests, generated with the libraries in fixture_dir()/metadata:
//
//   "meta.nut"  NUT, 3 s:
//               #0 H.264 64x48 25 fps (mpeg4 without libx264), GOP 25, no
//                  B-frames; tags title "Picture", comment "video comment";
//                  disposition default
//               #1 MP2 48000 Hz mono; tags title "First", language "eng",
//                  encoder "Old encoder"; no disposition
//               #2 MP2 48000 Hz mono; tags title "Second", language "ger";
//                  no disposition
//               chapters (time base 1/1000) id 1 [0,1 s) "One", id 2 [1,2 s)
//               "Two", id 3 [2,3 s) "Three"
//               global tags: title "Meta source", artist "zv tests",
//               creation_time "2024-01-02T03:04:05.000000Z", company_name
//               "Acme", product_name "Recorder", product_version "1.0",
//               duration "3"
#pragma once

#include <string>

namespace zvtest {

// Path of a file of the set above ("meta.nut"), generated once per process
// unless an identical generator already left it there. Fails the calling
// test when generation fails or the name is unknown.
std::string metadata_fixture(const std::string& name);

}  // namespace zvtest
