// The sweep's HTML page: the maps of each pair of swept fields against the expectations, the
// configurations that met all of them, and every cell over its phases in a table that sorts
// and filters. Self-contained: inline style and script, nothing fetched.
#include <algorithm>
#include <map>

#include "report.h"
#include "sweep.h"

namespace impact_sim {

namespace config = impact::config;
using nlohmann::json;

namespace {

// The runs of one configuration and recording, one per phase.
struct Cell {
  // Indexes into Sweep::configs and Sweep::recordings, copied from the runs the cell holds.
  size_t config = 0, recording = 0;
  // Points into Sweep::runs, so the Sweep must outlive the cells and its runs vector must not grow
  // while they are in use.
  std::vector<const SweepRun*> runs;
  // Must be set before met() is called, since met() judges each run against it.
  Expect expect = Expect::kUnset;
  // Counts the runs that completed, whatever the detectors did in them; met() counts agreement
  // with the expectation instead.
  size_t ok() const {
    return static_cast<size_t>(
        std::count_if(runs.begin(), runs.end(), [](const SweepRun* r) { return r->ok; }));
  }
  size_t met() const {
    return static_cast<size_t>(std::count_if(runs.begin(), runs.end(),
                                             [&](const SweepRun* r) { return meets(*r, expect); }));
  }
};

// Groups the runs through a map keyed by configuration, then recording, so the cells come out in
// that order whatever the order of s.runs. A cell exists only because a run created it, so its
// runs are never empty; write_detail relies on this when it takes runs.front().
std::vector<Cell> cells_of(const Sweep& s) {
  std::map<std::pair<size_t, size_t>, Cell> by;
  for (const SweepRun& r : s.runs) {
    Cell& c = by[{r.config, r.recording}];
    c.config = r.config;
    c.recording = r.recording;
    // The expected list may be shorter than the recordings; a recording past its end counts as
    // having no expectation.
    c.expect = r.recording < s.expected.size() ? s.expected[r.recording] : Expect::kUnset;
    c.runs.push_back(&r);
  }
  std::vector<Cell> out;
  out.reserve(by.size());
  // Moving the cells out leaves empty ones in the map, which is local and dropped on return.
  for (auto& [key, c] : by) {
    out.push_back(std::move(c));
  }
  return out;
}

// Red through yellow to green as the share goes from 0 to 1.
std::string share_colour(double share) {
  // The share scales the hue: 0 gives 0 (red), 0.5 gives 60 (yellow), 1 gives 120 (green).
  // Saturation and lightness match the gradient of .legend in kStyle, so a change here has to be
  // made there too.
  return "hsl(" + fixed(120.0 * share, 0) + ",70%,72%)";
}

// The class names and ids are shared with the writers below and with kScript. The 26px offset of
// the filter row keeps it under the sticky header row, so it depends on that row's font size and
// padding. The raw string ends at the first closing parenthesis followed by a double quote, so the
// CSS must not contain that pair.
const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#222}
h1{font-size:20px;margin:4px 0} h2{font-size:16px;margin:18px 0 6px}
.engine{font-weight:600;margin:0}
pre{font:12px ui-monospace,monospace;background:#f4f4f4;padding:6px;white-space:pre-wrap;word-break:break-all}
table{border-collapse:collapse;font-size:13px} td,th{border:1px solid #ccc;padding:3px 8px;text-align:left;vertical-align:top}
th{background:#eee}
table.map td.cell{text-align:center;min-width:42px} table.map td.na{background:#eee;color:#888}
.maps{display:flex;flex-wrap:wrap;gap:24px;align-items:flex-start}
.legend{display:inline-block;width:220px;height:12px;vertical-align:middle;margin:0 6px;
 background:linear-gradient(to right,hsl(0,70%,72%),hsl(60,70%,72%),hsl(120,70%,72%))}
#detail thead th{position:sticky;top:0;z-index:1;cursor:pointer;white-space:nowrap}
#detail thead tr.filters th{top:26px;background:#f6f6f6;cursor:default;padding:2px}
#detail thead input{width:100%;min-width:50px;box-sizing:border-box;font-size:12px}
#detail td.n{text-align:right;white-space:nowrap} #detail td.why{min-width:240px;max-width:420px;font-size:12px}
.met{background:#d9f2d9} .unmet{background:#f6d4d4} .err{background:#eee}
.hint{color:#666;font-size:12px} #page-check{display:none}
)";

// Sorting and filtering of the detailed table, and the page's own check for the tests.
const char* kScript = R"(
(function(){
  var errors=[];
  window.addEventListener('error',function(e){errors.push(String(e.message));report();});
  var table=document.getElementById('detail');
  var body=table.tBodies[0];
  var rows=[].slice.call(body.rows);
  var heads=[].slice.call(table.tHead.rows[0].cells);
  var inputs=[].slice.call(table.tHead.rows[1].querySelectorAll('input'));
  function key(td){var v=td.getAttribute('data-v');return v===null?td.textContent:parseFloat(v);}
  var order={col:-1,up:true};
  heads.forEach(function(th,i){
    th.addEventListener('click',function(){
      order.up=order.col===i?!order.up:true; order.col=i;
      rows.sort(function(a,b){
        var x=key(a.cells[i]),y=key(b.cells[i]);
        var c=(typeof x==='number'&&typeof y==='number')?x-y:String(x).localeCompare(String(y));
        return order.up?c:-c;
      });
      rows.forEach(function(r){body.appendChild(r);});
      heads.forEach(function(h,j){h.setAttribute('data-sort',j===i?(order.up?'up':'down'):'');});
    });
  });
  // "text" matches a part of the cell; "<2", ">=0.5", "=3" compare the cell's number.
  function match(td,f){
    if(!f)return true;
    var m=/^(<=|>=|<|>|=)\s*(-?[0-9.]+)$/.exec(f);
    if(m){var v=key(td);if(typeof v!=='number'||isNaN(v))return false;var n=parseFloat(m[2]);
      return m[1]==='<'?v<n:m[1]==='>'?v>n:m[1]==='<='?v<=n:m[1]==='>='?v>=n:v===n;}
    return td.textContent.toLowerCase().indexOf(f.toLowerCase())>=0;
  }
  function filter(){
    var shown=0;
    rows.forEach(function(r){
      var ok=inputs.every(function(inp,i){return match(r.cells[i],inp.value.trim());});
      r.style.display=ok?'':'none'; shown+=ok?1:0;
    });
    document.getElementById('shown').textContent=shown+' of '+rows.length+' rows shown';
    report();
  }
  inputs.forEach(function(inp){inp.addEventListener('input',filter);});
  function report(){
    var maps=[].slice.call(document.querySelectorAll('table.map')).map(function(t){
      return {rows:t.getAttribute('data-rows'),cols:t.getAttribute('data-cols'),
        cells:[].slice.call(t.querySelectorAll('td.cell')).map(function(c){
          return {row:c.getAttribute('data-row'),col:c.getAttribute('data-col'),
            met:parseInt(c.getAttribute('data-met'),10),total:parseInt(c.getAttribute('data-total'),10)};})};
    });
    var shown=rows.filter(function(r){return r.style.display!=='none';}).length;
    document.getElementById('page-check').textContent=JSON.stringify({maps:maps,rows:rows.length,
      shown:shown,passing:document.querySelectorAll('#passing tbody tr').length,errors:errors});
  }
  filter();
})();
)";

// Writes one table with axis a down the side and axis b across the top. An index b past the last
// axis means there is no second field: the table then has a single column headed "all". It sums
// the cells by raw value pair first, then walks the axes' values, so rows and columns follow the
// order of the axes and not of the runs.
void write_map(std::ostream& out, const Sweep& s, const std::vector<Cell>& cells, size_t a,
               size_t b) {
  const GridAxis& rows = s.axes[a];
  const GridAxis* cols = b < s.axes.size() ? &s.axes[b] : nullptr;
  const config::Field* row_field = rows.field;
  // met and total per (row value, column value) over the other fields, recordings, phases
  std::map<std::pair<uint16_t, uint16_t>, std::pair<size_t, size_t>> share;
  for (const Cell& c : cells) {
    // Recordings without an expectation stay out of both met and total, so they cannot pull a
    // share up or down.
    if (c.expect == Expect::kUnset) {
      continue;
    }
    const config::Map& m = s.configs[c.config];
    // Without a column field the key's second half is 0, the same value as the lone entry of
    // col_raws, so the lookup below finds it.
    auto& v = share[{config::get_raw(*row_field, m),
                     cols ? config::get_raw(*cols->field, m) : uint16_t{0}}];
    v.first += c.met();
    // The total takes in the runs that failed as well. With 2 recordings of 4 phases and no other
    // swept field, a map cell has a total of 8; 6 met gives 75% and a hue of 90.
    v.second += c.runs.size();
  }
  const std::vector<uint16_t> col_raws = cols ? cols->raws : std::vector<uint16_t>{0};
  out << "<table class=\"map\" data-rows=\"" << row_field->name << "\" data-cols=\""
      << (cols ? cols->field->name : "") << "\"><tr><th>" << row_field->name << " \\ "
      << (cols ? cols->field->name : "") << "</th>";
  // A scratch copy: plain_value takes its value from a whole configuration, so the row's and
  // column's raw values are put into it before each cell is written. The first configuration
  // supplies the other fields, so s.configs must not be empty here.
  config::Map m = s.configs.front();
  for (uint16_t c : col_raws) {
    if (cols) {
      config::set_raw(*cols->field, c, m);
    }
    out << "<th>" << (cols ? html_escape(config::format_value(*cols->field, c)) : "all") << "</th>";
  }
  out << "</tr>\n";
  for (uint16_t r : rows.raws) {
    config::set_raw(*row_field, r, m);
    out << "<tr><th>" << html_escape(config::format_value(*row_field, r)) << "</th>";
    for (uint16_t c : col_raws) {
      if (cols) {
        config::set_raw(*cols->field, c, m);
      }
      // find() leaves the map unchanged for a pair no counted run covered; such a pair gets a
      // total of 0 and is shown as a grey dash.
      const auto it = share.find({r, c});
      const size_t met = it == share.end() ? 0 : it->second.first;
      const size_t total = it == share.end() ? 0 : it->second.second;
      // The script's report() reads these data attributes back into the page-check JSON, so their
      // names must match there.
      out << "<td class=\"cell" << (total ? "" : " na") << "\" data-row=\""
          << html_escape(plain_value(*row_field, m)) << "\" data-col=\""
          << (cols ? html_escape(plain_value(*cols->field, m)) : "") << "\" data-met=\"" << met
          << "\" data-total=\"" << total << "\"";
      // Also keeps the division below from having a zero divisor.
      if (total) {
        const double f = static_cast<double>(met) / static_cast<double>(total);
        out << " style=\"background:" << share_colour(f) << "\" title=\"" << met << " of " << total
            << " runs met their expectation\">" << fixed(100.0 * f, 0) << "%";
      } else {
        out << " title=\"no recording with an expectation\">-";
      }
      out << "</td>";
    }
    out << "</tr>\n";
  }
  out << "</table>\n";
}

// The configurations whose every run (every recording with an expectation, every phase) met
// its expectation, the widest worst margin first.
void write_passing(std::ostream& out, const Sweep& s, const std::vector<Cell>& cells) {
  // Running extremes for one configuration, gathered over all its recordings that have an
  // expectation.
  struct Pass {
    size_t config;
    double worst_margin, worst_latency;
  };
  std::map<size_t, Pass> by;
  // Indexed by configuration. One unmet run in any recording marks the configuration for good,
  // even if later cells meet theirs.
  std::vector<bool> failed(s.configs.size(), false);
  for (const Cell& c : cells) {
    if (c.expect == Expect::kUnset) {
      continue;
    }
    // try_emplace keeps the entry made by an earlier recording, so its extremes carry on. The
    // start values give way to the first real ones: 1e9 is far above any margin in g, and 0 is the
    // floor for a latency.
    Pass& p = by.try_emplace(c.config, Pass{c.config, 1e9, 0}).first->second;
    for (const SweepRun* r : c.runs) {
      if (!meets(*r, c.expect)) {
        failed[c.config] = true;
        // The run's margin is not needed, since its configuration will be left out of the list.
        continue;
      }
      // Margins of 0.8, 0.3 and 1.1 leave 0.3, the run that came closest to going the other way.
      p.worst_margin = std::min(p.worst_margin, margin_against(*r, c.expect));
      // Both detectors share one worst latency, and an output that did not rise adds nothing to
      // it.
      for (const Outcome* o : {&r->light, &r->severe}) {
        if (o->raised && o->has_latency) {
          p.worst_latency = std::max(p.worst_latency, o->latency_ms);
        }
      }
    }
  }
  std::vector<Pass> list;
  // Only configurations with at least one expected recording are in the map, so one that was never
  // judged cannot pass by default.
  for (const auto& [config, p] : by) {
    if (!failed[config]) {
      list.push_back(p);
    }
  }
  // A stable sort keeps equal margins in configuration order, so the page comes out the same for
  // the same sweep.
  std::stable_sort(list.begin(), list.end(),
                   [](const Pass& a, const Pass& b) { return a.worst_margin > b.worst_margin; });
  out << "<h2>Configurations that met every expectation at every phase</h2>\n";
  // An empty map means nothing was judged, an empty list that everything judged failed somewhere.
  // The table is written in both cases, with an empty body.
  if (by.empty()) {
    out << "<p>No expectation was given (--expect RECORDING=none|light|severe|both).</p>\n";
  } else if (list.empty()) {
    out << "<p>None.</p>\n";
  }
  out << "<p class=\"hint\">Worst margin: over every recording and phase, the smallest distance "
         "in g between the device's highest average and a threshold, on the side the "
         "expectation asks for (above for an alarm that must rise, below for one that must "
         "not).</p>\n<table id=\"passing\"><thead><tr>";
  for (const GridAxis& a : s.axes) {
    out << "<th>" << a.field->name << "</th>";
  }
  out << "<th>worst margin (g)</th><th>worst latency (ms)</th></tr></thead><tbody>\n";
  for (const Pass& p : list) {
    out << "<tr>";
    for (const GridAxis& a : s.axes) {
      out << "<td>"
          << html_escape(
                 config::format_value(*a.field, config::get_raw(*a.field, s.configs[p.config])))
          << "</td>";
    }
    // A latency still at its start value of 0 means no output rose with a latency, as when the
    // expectation is that nothing is raised; it shows as a dash.
    out << "<td>" << fixed(p.worst_margin, 2) << "</td><td>"
        << (p.worst_latency > 0 ? fixed(p.worst_latency, 1) : "-") << "</td></tr>\n";
  }
  out << "</tbody></table>\n";
}

// A cell of numbers over phases: the text and, for sorting and filtering, the minimum.
void spread_cell(std::ostream& out, const Spread& sp, int decimals) {
  // Without values the cell gets no data-v, and the script then falls back to its text: a numeric
  // filter hides the row. With values the minimum decides, so a cell running from 0.42 to 0.90 is
  // hidden by ">0.5".
  out << "<td class=\"n\"" << (sp.n ? " data-v=\"" + fixed(sp.min, 3) + "\"" : std::string()) << ">"
      << spread_text(sp, decimals) << "</td>";
}

// Writes one row per cell. The script pairs headers, filter inputs and cells by position, so each
// row must have the same columns in the same order as heads, including the empty ones.
void write_detail(std::ostream& out, const Sweep& s, const std::vector<Cell>& cells) {
  out << "<h2>Every configuration and recording</h2>\n<p class=\"hint\">Click a header to sort; "
         "type in the row below it to filter (text, or a comparison such as &gt;0.5 or "
         "&lt;=2). Numbers over the phases read min / median / max; a count k/"
      << s.phases << " is of the " << s.phases
      << " phases. <span id=\"shown\"></span></p>\n<table id=\"detail\"><thead><tr>";
  std::vector<std::string> heads;
  heads.reserve(s.axes.size() + 12);
  for (const GridAxis& a : s.axes) {
    heads.emplace_back(a.field->name);
  }
  for (const char* h : {"recording", "expected", "met", "light raised", "light margin (g)",
                        "light latency (ms)", "severe raised", "severe margin (g)",
                        "severe latency (ms)", "clipped samples", "why not"}) {
    heads.emplace_back(h);
  }
  for (const std::string& h : heads) {
    out << "<th>" << h << "</th>";
  }
  out << "</tr><tr class=\"filters\">";
  // This has to be the second header row: the script takes the sort headers from the first and the
  // inputs from this one.
  for (const std::string& h : heads) {
    out << "<th><input type=\"search\" aria-label=\"filter " << h << "\"></th>";
  }
  out << "</tr></thead><tbody>\n";
  // The denominator is the number of phases in the sweep, not the number of runs that completed.
  const std::string k = "/" + std::to_string(s.phases);
  for (const Cell& c : cells) {
    const size_t ok = c.ok();
    // The order of the tests matters: a failed run marks the row "err" before the expectation is
    // looked at, so 7 of 8 phases completed is never shown as met or unmet.
    const char* cls = ok < c.runs.size()           ? "err"
                      : c.expect == Expect::kUnset ? ""
                      : c.met() == c.runs.size()   ? "met"
                                                   : "unmet";
    out << "<tr class=\"" << cls << "\">";
    for (const GridAxis& a : s.axes) {
      const config::Map& m = s.configs[c.config];
      // The raw value in data-v makes the column sort as numbers whatever text format_value gives.
      out << "<td data-v=\"" << config::get_raw(*a.field, m) << "\">"
          << html_escape(config::format_value(*a.field, config::get_raw(*a.field, m))) << "</td>";
    }
    out << "<td>" << html_escape(file_name(s.recordings[c.recording])) << "</td><td>"
        << expect_name(c.expect) << "</td>";
    if (c.expect == Expect::kUnset) {
      // The empty cell keeps the later columns in line with their headers.
      out << "<td></td>";
    } else {
      out << "<td class=\"n\" data-v=\"" << c.met() << "\">" << c.met() << k << "</td>";
    }
    std::string why, errors;
    uint64_t clipped = 0;
    for (const SweepRun* r : c.runs) {
      // The worst phase is shown, not the sum over the phases; failed runs take part too.
      clipped = std::max(clipped, r->clipped);
      // A message already contained in the collected text is skipped, so one error shared by all
      // phases appears once.
      if (!r->ok && errors.find(r->error) == std::string::npos) {
        errors += (errors.empty() ? "" : "; ") + r->error;
      }
    }
    // The first run only serves to make two passes, light then severe; line by line the figures
    // come from each run's own outcome, picked by the flag below.
    for (const Outcome* o0 : {&c.runs.front()->light, &c.runs.front()->severe}) {
      const bool light = o0 == &c.runs.front()->light;
      std::vector<double> margins, latencies;
      size_t raised = 0;
      for (const SweepRun* r : c.runs) {
        // A failed run has no outcome to count but stays in the denominator: 8 phases with one
        // failed and the rest raised read 7/8.
        if (!r->ok) {
          continue;
        }
        const Outcome& o = light ? r->light : r->severe;
        margins.push_back(o.margin_g);
        raised += o.raised ? 1 : 0;
        // Latencies come only from outputs that rose, so the two spreads may cover different runs:
        // with 3 of 8 phases raised, the margin spans 8 values and the latency at most 3.
        if (o.raised && o.has_latency) {
          latencies.push_back(o.latency_ms);
        }
        if (!o.raised && !o.why.empty() && why.find(o.why) == std::string::npos) {
          why += std::string(why.empty() ? "" : "; ") + (light ? "light: " : "severe: ") + o.why;
        }
      }
      out << "<td class=\"n\" data-v=\"" << raised << "\">" << raised << k << "</td>";
      spread_cell(out, spread_of(margins), 2);
      spread_cell(out, spread_of(latencies), 1);
    }
    // Errors take the place of the reasons for not raising, so a row with a failed run shows only
    // what failed.
    out << "<td class=\"n\" data-v=\"" << clipped << "\">" << clipped << "</td><td class=\"why\">"
        << html_escape(errors.empty() ? why : "run failed: " + errors) << "</td></tr>\n";
  }
  out << "</tbody></table>\n";
}

}  // namespace

// Builds the cells once and hands them to each section in page order. The cells point into s,
// which stays unchanged throughout. Text from outside, such as the command line and file names,
// goes through html_escape.
void write_sweep_html(std::ostream& out, const Sweep& s) {
  const std::vector<Cell> cells = cells_of(s);
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "script-src 'unsafe-inline'; style-src 'unsafe-inline'\">\n"
      << "<title>impact-sim sweep</title><style>" << kStyle << "</style></head><body>\n"
      << "<p class=\"engine\">Engine: " << html_escape(s.engine) << "</p>\n"
      << "<h1>Configuration sweep</h1>\n<pre>" << html_escape(s.command_line) << "</pre>\n<p>"
      << s.configs.size() << " configuration" << (s.configs.size() == 1 ? "" : "s") << " &times; "
      << s.recordings.size() << " recording" << (s.recordings.size() == 1 ? "" : "s") << " &times; "
      << s.phases << " phase" << (s.phases == 1 ? "" : "s") << " = " << s.runs.size()
      << " runs. A phase starts the recording a fraction of one main-loop pass later (the pass "
         "that reads the FIFO, " +
             fixed(kPassMsPerSample, 2) +
             " ms per sample averaged), so that each cell shows how the answer depends on "
             "where the motion falls against the device's rhythm. The margin is the device's "
             "highest average minus the threshold (below 0: the averages never went above it); "
             "the latency runs from the first sample of motion above the threshold to the "
             "output. Fields not swept keep their factory values.</p>\n";
  out << "<h2>Expectations</h2>\n";
  // Decides only between the note and the table with maps; the passing list and the detail table
  // follow either way, and the script needs the latter.
  const bool any = std::any_of(s.expected.begin(), s.expected.end(),
                               [](Expect e) { return e != Expect::kUnset; });
  if (!any) {
    out << "<p>None given: the maps and the list of passing configurations need "
           "--expect RECORDING=none|light|severe|both.</p>\n";
  } else {
    out << "<table><tr><th>recording</th><th>must raise exactly</th></tr>\n";
    for (size_t r = 0; r < s.recordings.size(); ++r) {
      const Expect e = r < s.expected.size() ? s.expected[r] : Expect::kUnset;
      out << "<tr><td>" << html_escape(file_name(s.recordings[r])) << "</td><td>"
          << (e == Expect::kUnset ? "(no expectation: not counted)" : expect_name(e))
          << "</td></tr>\n";
    }
    out << "</table>\n";
    out << "<h2>Maps</h2>\n<p>Each cell: the share of runs (the recordings with an "
           "expectation, every phase, every value of the fields not on the map) that raised "
           "exactly what was expected. 0%<span class=\"legend\"></span>100%</p>\n"
           "<div class=\"maps\">\n";
    // A single axis forms no pair, so the loops below would write nothing; the index 1 lies past
    // the end and asks write_map for its one-column form.
    if (s.axes.size() == 1) {
      write_map(out, s, cells, 0, 1);
    }
    for (size_t a = 0; a < s.axes.size(); ++a) {
      // Starting at a + 1 gives each pair once and never a field against itself: three axes give
      // (0,1), (0,2) and (1,2).
      for (size_t b = a + 1; b < s.axes.size(); ++b) {
        write_map(out, s, cells, a, b);
      }
    }
    out << "</div>\n";
  }
  write_passing(out, s, cells);
  write_detail(out, s, cells);
  // The script comes last because it runs as soon as it is parsed and looks up the detail table,
  // the maps and the page-check element at once.
  out << "<pre id=\"page-check\"></pre>\n<script>" << kScript << "</script>\n</body></html>\n";
}

}  // namespace impact_sim
