#!/usr/bin/env bash
# Tiny GROMACS replica-exchange runs: 176 SPC/E waters (OPLS-AA, reaction field), 4 replicas, an
# exchange attempt every 50 steps (exchange seed 1), energies every 10 steps.
# Usage: gromacs_replex.sh DIR [MODE] (exits 77 when gmx, gmx_mpi or mpirun is missing)
#   plain (default): 300..330 K, 5 ps; DIR/r0..r3/md.log and energy.xvg (Potential, Temperature,
#          Pressure)
#   continued: 300, 307.25, 314.5, 322.125 K, 2 ps three ways: DIR/whole/ uninterrupted, DIR/append/
#          stopped at 1 ps and continued with -cpi (appending), DIR/noappend/ the same with -noappend
#          (r*/md.part0002.log, energy.part0002.xvg)
#   nex:   the ladder of continued, 2 ps with -nex 16: DIR/ uninterrupted, DIR/continued/ stopped at 1 ps
#          and continued with -cpi
#   npt:   the ladder of continued, 2 ps with C-rescale pressure coupling at 1000 bar (a pV term the exchanges' printed terms resolve) (Volume in energy.xvg)
set -euo pipefail
dir=$1
mode=${2:-plain}
for tool in gmx gmx_mpi mpirun; do
  command -v $tool > /dev/null || { echo "$tool not installed"; exit 77; }
done
if [ "$(id -u)" = 0 ]; then export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; fi
mkdir -p "$dir" && cd "$dir"
mdrun="mpirun --oversubscribe -np 4 gmx_mpi -quiet mdrun -multidir r0 r1 r2 r3 -replex 50 -reseed 1 -ntomp 1"

# prepare FOLDER NSTEPS "T0 T1 T2 T3" [MDP LINES]: the four replicas' run inputs in FOLDER/r0..r3
prepare() {
  local folder=$1 nsteps=$2 temps=($3) extra=${4:-}
  mkdir -p "$folder" && cd "$folder"
  gmx -quiet solvate -cs spc216.gro -box 1.8 1.8 1.8 -o conf.gro > solvate.out 2>&1 || { cat solvate.out; exit 1; }
  local molecules=$(( ($(wc -l < conf.gro) - 3) / 3 ))
  printf '#include "oplsaa.ff/forcefield.itp"\n#include "oplsaa.ff/spce.itp"\n[ system ]\nwater\n[ molecules ]\nSOL %d\n' \
    "$molecules" > topol.top
  for i in 0 1 2 3; do
    mkdir -p r$i
    cat > r$i/md.mdp <<MDP
integrator      = md
dt              = 0.002
nsteps          = $nsteps
nstcalcenergy   = 10
nstenergy       = 10
nstlog          = 500
cutoff-scheme   = Verlet
coulombtype     = reaction-field
epsilon-rf      = 0
rcoulomb        = 0.8
rvdw            = 0.8
tcoupl          = v-rescale
tc-grps         = System
tau-t           = 0.1
ref-t           = ${temps[$i]}
gen-vel         = yes
gen-temp        = ${temps[$i]}
gen-seed        = $((17 + i))
ld-seed         = $((29 + i))
constraints     = h-bonds
$extra
MDP
    (cd r$i && gmx -quiet grompp -f md.mdp -c ../conf.gro -p ../topol.top -o topol.tpr > grompp.out 2>&1) \
      || { cat r$i/grompp.out; exit 1; }
  done
}

mdrun() {  # OUT [MDRUN OPTIONS]: runs the replicas of the current folder
  local out=$1
  shift
  $mdrun "$@" > "$out" 2>&1 || { cat "$out"; exit 1; }
}

energies() {  # EDR XVG TERMS...: gmx energy of every replica
  local edr=$1 xvg=$2
  shift 2
  for i in 0 1 2 3; do
    (cd r$i && printf '%s\n' "$@" "" | gmx -quiet energy -f "$edr" -o "$xvg" > energy.out 2>&1) \
      || { cat r$i/energy.out; exit 1; }
  done
}

ladder="300 307.25 314.5 322.125"
case $mode in
  plain)
    prepare . 2500 "300 310 320 330"
    mdrun mdrun.out
    energies ener.edr energy.xvg Potential Temperature Pressure
    ;;
  continued)
    (prepare whole 1000 "$ladder" && mdrun mdrun.out && energies ener.edr energy.xvg Potential)
    (prepare append 1000 "$ladder" && mdrun mdrun1.out -nsteps 500 && mdrun mdrun2.out -cpi state.cpt \
      && energies ener.edr energy.xvg Potential)
    (prepare noappend 1000 "$ladder" && mdrun mdrun1.out -nsteps 500 && mdrun mdrun2.out -cpi state.cpt -noappend \
      && energies ener.edr energy.xvg Potential && energies ener.part0002.edr energy.part0002.xvg Potential)
    ;;
  nex)
    (prepare . 1000 "$ladder" && mdrun mdrun.out -nex 16 && energies ener.edr energy.xvg Potential)
    (prepare continued 1000 "$ladder" && mdrun mdrun1.out -nex 16 -nsteps 500 \
      && mdrun mdrun2.out -nex 16 -cpi state.cpt && energies ener.edr energy.xvg Potential)
    ;;
  npt)
    prepare . 1000 "$ladder" "$(printf 'pcoupl = c-rescale\ntau-p = 1.0\nref-p = 1000\ncompressibility = 4.5e-5')"
    mdrun mdrun.out
    energies ener.edr energy.xvg Potential Volume
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
