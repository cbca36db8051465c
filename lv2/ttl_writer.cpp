// Writes the Turtle of the LV2 bundle: the manifest and one description per plug-in, each read
// from the built binary's own port model, so that what a host reads is what the binary does.
//
//   veskar_lv2_ttl BUNDLE_DIR NAME...   (BUNDLE_DIR/NAME.so are the binaries)
#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "model.h"

namespace {

using veskar::lv2::ControlPort;
using veskar::lv2::Model;

// Loads each named binary, asks it for its port model and turns that model into Turtle text. main
// drives the loop: describe renders one plug-in, calling writeControl for its control ports, while
// number and quoted format the literals. A single running port index links the sections, so the
// order in which ports are written is the numbering a host sees. The manifest collects one entry
// per plug-in in memory and reaches the disk only after all of them have succeeded.
std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v);
    std::string s = text;
    // A bare 1 would be a Turtle integer, so it becomes 1.0; 0.5 and 1e-05 already read as
    // non-integers and stay unchanged.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Wraps s as a Turtle string, putting a backslash before quotes and backslashes: a"b becomes
// "a\"b".
std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Writes one port as a blank node without a separator after it; describe adds the comma before the
// next.
void writeControl(std::ostream& o, const ControlPort& p, uint32_t index) {
    o << "[\n        a lv2:InputPort, lv2:ControlPort ;\n"
      << "        lv2:index " << index << " ;\n"
      << "        lv2:symbol " << quoted(p.symbol) << " ;\n"
      << "        lv2:name " << quoted(p.name) << " ;\n";
    // Enumerated values are rounded to whole numbers to agree with lv2:integer; the scale points
    // below follow the same rule.
    if (p.enumeration) {
        o << "        lv2:portProperty lv2:integer, lv2:enumeration ;\n"
          << "        lv2:default " << std::lround(p.defaultValue) << " ;\n"
          << "        lv2:minimum " << std::lround(p.minimum) << " ;\n"
          << "        lv2:maximum " << std::lround(p.maximum) << " ;\n";
    } else {
        if (p.logarithmic) o << "        lv2:portProperty pprops:logarithmic ;\n";
        o << "        lv2:default " << number(p.defaultValue) << " ;\n"
          << "        lv2:minimum " << number(p.minimum) << " ;\n"
          << "        lv2:maximum " << number(p.maximum) << " ;\n";
        // A ratio is defined inline, rendering 4 as 4:1 with its number format; other non-empty
        // units are appended to the units: prefix, so they must be terms of that vocabulary.
        if (p.unit == "ratio") {
            o << "        units:unit [\n            a units:Unit ;\n            rdfs:label \"ratio\" ;\n"
              << "            units:symbol \":1\" ;\n            units:render \"%f:1\"\n        ] ;\n";
        } else if (!p.unit.empty()) {
            o << "        units:unit units:" << p.unit << " ;\n";
        }
    }
    // All points share one predicate as a comma-separated list, so the closing semicolon comes
    // after the loop, and only if there was a point.
    for (std::size_t k = 0; k < p.scalePoints.size(); ++k) {
        o << (k == 0 ? "        lv2:scalePoint " : ", ") << "[\n            rdfs:label "
          << quoted(p.scalePoints[k].first) << " ;\n            rdf:value "
          << (p.enumeration ? std::to_string(std::lround(p.scalePoints[k].second)) : number(p.scalePoints[k].second))
          << "\n        ]";
    }
    if (!p.scalePoints.empty()) o << " ;\n";
    o << "    ]";
}

std::string describe(const Model& m, const std::string& version) {
    std::ostringstream o;
    o << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
         "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
         "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
         "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
         "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";
    o << "<" << VESKAR_LV2_PROJECT << ":maintainer>\n    a foaf:Person ;\n    foaf:name \"Veskar\" .\n\n";
    o << "<" << VESKAR_LV2_PROJECT << ">\n    a doap:Project ;\n    doap:name \"Veskar\" ;\n"
      << "    doap:maintainer <" << VESKAR_LV2_PROJECT << ":maintainer> .\n\n";
    // Expects three dotted parts: for 1.4.2, dot is 1, minor takes the text between the dots (4)
    // and micro what follows the last one (2).
    const std::size_t dot = version.find('.');
    const std::string minor = version.substr(dot + 1, version.find('.', dot + 1) - dot - 1);
    const std::string micro = version.substr(version.rfind('.') + 1);
    o << "<" << m.uri << ">\n    a lv2:Plugin, doap:Project, " << m.lv2Class << " ;\n"
      << "    doap:name " << quoted(m.name) << " ;\n"
      << "    doap:license <" << VESKAR_LV2_LICENSE << "> ;\n"
      << "    doap:maintainer <" << VESKAR_LV2_PROJECT << ":maintainer> ;\n"
      << "    lv2:project <" << VESKAR_LV2_PROJECT << "> ;\n"
      << "    lv2:minorVersion " << minor << " ;\n    lv2:microVersion " << micro << " ;\n"
      << "    lv2:optionalFeature lv2:hardRTCapable ;\n"
      << "    lv2:port ";
    // Shared by the audio lambda and the loops below: with two inputs, two outputs and three
    // controls, the controls get 4 to 6 and latency 7. These must be the numbers the binary
    // expects in connect_port.
    uint32_t index = 0;
    auto audio = [&](const veskar::lv2::AudioPort& p, const char* direction) {
        o << (index == 0 ? "" : ", ") << "[\n        a lv2:" << direction << ", lv2:AudioPort ;\n"
          << "        lv2:index " << index << " ;\n"
          << "        lv2:symbol " << quoted(p.symbol) << " ;\n"
          << "        lv2:name " << quoted(p.name);
        if (p.sideChain) o << " ;\n        lv2:portProperty lv2:isSideChain";
        o << "\n    ]";
        ++index;
    };
    for (const auto& p : m.inputs) audio(p, "InputPort");
    for (const auto& p : m.outputs) audio(p, "OutputPort");
    for (const ControlPort& p : m.controls) {
        o << (index == 0 ? "" : ", ");
        writeControl(o, p, index++);
    }
    // The latency port comes last and opens with a comma unconditionally, so it relies on an
    // earlier port having been written.
    if (m.latency) {
        o << ", [\n        a lv2:OutputPort, lv2:ControlPort ;\n"
          << "        lv2:index " << index << " ;\n"
          << "        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n"
          << "        lv2:designation lv2:latency ;\n"
          << "        lv2:portProperty lv2:reportsLatency, lv2:integer ;\n"
          << "        units:unit units:frame ;\n"
          << "        lv2:minimum 0 ;\n        lv2:maximum 1048576 ;\n        lv2:default 0\n    ]";
    }
    o << " .\n";
    return o.str();
}

}  // namespace

// Returns 2 for wrong usage and 1 for a failure; the first plug-in that fails ends the run before
// the manifest is written.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: veskar_lv2_ttl BUNDLE_DIR NAME...\n";
        return 2;
    }
    const std::string dir = argv[1];
    std::ostringstream manifest;
    manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        const std::string binary = dir + "/" + name + ".so";
        // RTLD_NOW makes unresolved symbols fail here rather than at a later call. RTLD_LOCAL
        // keeps a library's symbols from resolving those of libraries loaded after it, which
        // matters as every edition defines the same function name.
        void* lib = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::cerr << "veskar_lv2_ttl: " << dlerror() << "\n";
            return 1;
        }
        // A missing entry point, descriptor or extension_data each yields null in turn, so the one
        // check below covers them all.
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(lib, "lv2_descriptor"));
        const LV2_Descriptor* d = entry ? entry(0) : nullptr;
        const void* ext = d && d->extension_data ? d->extension_data(veskar::lv2::kModelExtension) : nullptr;
        if (ext == nullptr) {
            std::cerr << "veskar_lv2_ttl: " << binary << " has no port model\n";
            return 1;
        }
        try {
            // The extension returns the address of a function pointer, hence the dereference
            // before the call. The library stays loaded, so the model reference remains usable
            // below.
            const Model& m = (*static_cast<const veskar::lv2::ModelFn*>(ext))();
            std::ofstream(dir + "/" + name + ".ttl") << describe(m, VESKAR_LV2_VERSION);
            // The relative names resolve against the manifest's own location, so the bundle folder
            // can be moved as a whole.
            manifest << "\n<" << m.uri << ">\n    a lv2:Plugin ;\n    lv2:binary <" << name << ".so> ;\n"
                     << "    rdfs:seeAlso <" << name << ".ttl> .\n";
        } catch (const std::exception& e) {
            std::cerr << "veskar_lv2_ttl: " << binary << ": " << e.what() << "\n";
            return 1;
        }
    }
    std::ofstream out(dir + "/manifest.ttl");
    out << manifest.str();
    return out ? 0 : 1;
}
