#!/usr/bin/env python3
"""The benchmarks' figures as multiples of the compute bound that fma_peak measured in the same run, with the
widest FMA the core has (AVX-512F, else AVX2 + FMA3; NEON on arm64): the report names the instruction set.

    compute_bound.py PEAK.json ENGINE.json SUMMARY.json

Adds a "compute_bound" object to ENGINE.json (engine_bench's medians: BM_Inference, BM_Detect) and to
SUMMARY.json (program_bench: CPU per processed frame, for each build measured), and prints them.
"""
import json
import sys

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def engine_medians(engine):
    medians = {}
    for entry in engine["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            medians[entry["run_name"]] = entry["real_time"] * UNIT_MS[entry["time_unit"]]
    return medians


def main(peak_path, engine_path, summary_path):
    with open(peak_path) as f:
        peak = json.load(f)
    with open(engine_path) as f:
        engine = json.load(f)
    with open(summary_path) as f:
        summary = json.load(f)
    bound = peak["compute_bound_ms"]
    header = {"isa": peak["isa"], "fma_peak_gflops": peak["fma_peak_gflops"], "model_mflop": peak["model_mflop"],
              "compute_bound_ms": bound}

    medians = engine_medians(engine)
    missing = [name for name in ("BM_Inference", "BM_Detect/320x240") if name not in medians]
    if missing:
        sys.exit(f"compute_bound: {engine_path} has no median for {', '.join(missing)} (run with repetitions)")
    engine["compute_bound"] = dict(header, multiples={name: ms / bound for name, ms in sorted(medians.items())
                                                      if name.startswith(("BM_Inference", "BM_Detect"))})

    detect = medians["BM_Detect/320x240"]
    builds = {summary.get("build", "first"): summary}
    builds.update({name: value for name, value in summary.items() if isinstance(value, dict) and "cpu_ms_per_frame" in value})
    per_build = {}
    for name, figures in builds.items():
        cpu = figures.get("cpu_ms_per_frame")
        if cpu is not None:
            per_build[name] = {"cpu_per_frame_x_bound": cpu / bound, "cpu_per_frame_x_detect_320x240": cpu / detect}
    summary["compute_bound"] = dict(header, builds=per_build)

    for path, data in ((engine_path, engine), (summary_path, summary)):
        with open(path, "w") as f:
            json.dump(data, f, indent=2)
            f.write("\n")

    print(f"Compute bound ({peak['isa']}, {peak['lanes']} floats a vector): {peak['model_mflop']:.1f} MFLOP at "
          f"{peak['fma_peak_gflops']:.1f} GFLOP/s = {bound:.3f} ms")
    for name, multiple in engine["compute_bound"]["multiples"].items():
        print(f"  {name:<28} {medians[name]:7.3f} ms  {multiple:5.2f}x the bound")
    for name, ratios in per_build.items():
        cpu = builds[name]["cpu_ms_per_frame"]
        print(f"  CPU per processed frame ({name}) {cpu:7.3f} ms  {ratios['cpu_per_frame_x_bound']:5.2f}x the bound, "
              f"{ratios['cpu_per_frame_x_detect_320x240']:4.2f}x BM_Detect/320x240")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
