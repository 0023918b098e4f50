# The benchmark report's table (bench/report.sh): reads the collected RESULT
# lines (benchmark, operation, size, median_ms, spread_ms, rate_per_s,
# peak_rss_kb, resmgr_threads; tab-separated), the benchmarks in the order
# of the table (-v order=FILE) and the targets (-v targets=FILE, lines of
# benchmark;operation regex;size;figure;test;limit; a figure is median,
# rate, peak, threads, slowdown=OP, or ratio=OP, peakratio=OP, rateratio=OP:
# the row's median, peak or rate over that of the row of operation OP of
# the same benchmark and size), and prints one aligned
# table with each figure's target and whether it is met. A target or an
# expected figure that no line matches is shown as "missing".
function col(k, c) { return c == "median" ? med[k] : c == "rate" ? rate[k] : peak[k] }
function fig(i, f,   base, j, c) {
  # ratio=OP, peakratio=OP, rateratio=OP: this row's median, peak or rate
  # divided by that of the row of operation OP (same benchmark and size).
  if (f ~ /^(ratio|peakratio|rateratio)=/) {
    c = f ~ /^peak/ ? "peak" : f ~ /^rate/ ? "rate" : "median"
    base = substr(f, index(f, "=") + 1)
    for (j = 1; j <= n; j++)
      if (j != i && b[j] == b[i] && sz[j] == sz[i] && tolower(op[j]) ~ base && col(j, c) != "-" && col(j, c) > 0 &&
          col(i, c) != "-")
        return col(i, c) / col(j, c)
    return "-"
  }
  if (f ~ /^slowdown=/) {
    base = substr(f, 10)
    for (j = 1; j <= n; j++)
      if (b[j] == b[i] && sz[j] == sz[i] && tolower(op[j]) ~ base && rate[j] != "-" && rate[j] > 0 && rate[i] != "-")
        return (1 - rate[i] / rate[j]) * 100
    return "-"
  }
  return f == "median" ? med[i] : f == "rate" ? rate[i] : f == "peak" ? peak[i] : thr[i]
}
function name(f) { return f ~ /^slowdown=/ ? "slowdown" : f ~ /^(ratio|peakratio|rateratio)=/ ? "ratio" : f }
function shown(v, d) { return v == "-" ? "-" : sprintf("%." d "f", v) }
function unit(f) {
  return f == "median" ? " ms" : f == "rate" ? "/s" : f == "peak" ? " MB" : f ~ /^slowdown/ ? "%" : f ~ /ratio=/ ? " x" : ""
}
function pass(v, t, l) {
  if (v == "-") return "missing"
  v += 0; l += 0
  if (t == "<") return v < l ? "met" : "MISSED"
  if (t == "<=") return v <= l ? "met" : "MISSED"
  if (t == ">") return v > l ? "met" : "MISSED"
  return v >= l ? "met" : "MISSED"
}
BEGIN {
  while ((getline line < order) > 0) { nb++; bname[nb] = line; inlist[line] = 1 }
  while ((getline line < targets) > 0) {
    if (line == "" || line ~ /^#/) continue
    split(line, p, ";")
    if (!(p[1] in inlist)) continue
    nt++; tb[nt] = p[1]; tre[nt] = tolower(p[2]); tsz[nt] = p[3]; tf[nt] = p[4]; tt[nt] = p[5]; tl[nt] = p[6]
  }
}
{
  n++; b[n] = $1; op[n] = $2; sz[n] = $3; med[n] = $4; spr[n] = $5; rate[n] = $6
  peak[n] = ($7 == "-" ? "-" : $7 / 1024); thr[n] = $8
}
END {
  # Each figure against the targets its operation and size match.
  for (t = 1; t <= nt; t++) {
    for (i = 1; i <= n; i++) {
      if (b[i] != tb[t] || tolower(op[i]) !~ tre[t] || (tsz[t] != "*" && sz[i] != tsz[t])) continue
      found[t] = 1
      if (tt[t] == "-") continue
      v = fig(i, tf[t])
      tgt[i] = (tgt[i] == "" ? "" : tgt[i] ", ") name(tf[t]) " " tt[t] " " tl[t] unit(tf[t])
      if (tf[t] ~ /^slowdown=/) tgt[i] = tgt[i] " (" shown(v, 1) "%)"
      if (tf[t] ~ /ratio=/) tgt[i] = tgt[i] " (" shown(v, 2) " x)"
      r = pass(v, tt[t], tl[t])
      res[i] = (res[i] == "" || res[i] == "met") ? r : res[i]
    }
  }
  m = 0
  hdr = "benchmark\toperation\tsize\tmedian (ms)\tspread (ms)\trate (/s)\tpeak (MB)\tRM threads\ttarget\tresult"
  m++; row[m] = hdr
  for (k = 1; k <= nb; k++) {
    for (i = 1; i <= n; i++) {
      if (b[i] != bname[k]) continue
      m++; row[m] = b[i] "\t" op[i] "\t" sz[i] "\t" shown(med[i], 1) "\t" shown(spr[i], 1) "\t" shown(rate[i], 0) \
        "\t" shown(peak[i], 1) "\t" thr[i] "\t" (tgt[i] == "" ? "-" : tgt[i]) "\t" (res[i] == "" ? "-" : res[i])
      if (res[i] == "met") met++
      else if (res[i] != "") missed++
    }
    for (t = 1; t <= nt; t++) {
      if (tb[t] != bname[k] || found[t]) continue
      target = tt[t] == "-" ? "-" : name(tf[t]) " " tt[t] " " tl[t] unit(tf[t])
      m++; row[m] = tb[t] "\t(" tre[t] ")\t" tsz[t] "\t-\t-\t-\t-\t-\t" target "\tmissing"
      missing++
    }
  }
  for (r = 1; r <= m; r++) {
    c = split(row[r], f, "\t")
    for (j = 1; j <= c; j++) if (length(f[j]) > w[j]) w[j] = length(f[j])
  }
  for (r = 1; r <= m; r++) {
    c = split(row[r], f, "\t")
    line = ""
    for (j = 1; j <= c; j++) {
      right = (j >= 3 && j <= 8)
      cell = right ? sprintf("%" w[j] "s", f[j]) : sprintf("%-" w[j] "s", f[j])
      line = line (j > 1 ? "  " : "") cell
    }
    sub(/ +$/, "", line)
    print line
  }
  printf "\ntargets: %d met, %d missed; %d expected figures missing\n", met, missed, missing
}
