"""Renderings of the module's JSON results for people: indented JSON, a data
plan as readable text, and a data plan as a Graphviz graph."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

__all__ = ["indent_json", "plan_text", "plan_dot", "explanation_text"]


def indent_json(compact: str, indent: str = "  ") -> str:
    """Indent compact JSON text without parsing it again, so that every number
    and string keeps the exact bytes the library wrote (a json.loads/dumps
    round trip would rewrite 1e-6 as 1e-06, for instance)."""
    out: list[str] = []
    depth = 0
    in_string = False
    escaped = False
    n = len(compact)
    i = 0
    while i < n:
        c = compact[i]
        if in_string:
            out.append(c)
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            out.append(c)
        elif c in "{[":
            close = "}" if c == "{" else "]"
            if i + 1 < n and compact[i + 1] == close:
                out.append(c + close)  # keep {} and [] on one line
                i += 1
            else:
                depth += 1
                out.append(c + "\n" + indent * depth)
        elif c in "}]":
            depth -= 1
            out.append("\n" + indent * depth + c)
        elif c == ",":
            out.append(",\n" + indent * depth)
        elif c == ":":
            out.append(": ")
        elif c not in " \t\r\n":
            out.append(c)
        i += 1
    return "".join(out)


# --- data plans -----------------------------------------------------------

PORT_PREFIX = "port:"


@dataclass
class _Block:
    """The steps that feed one port: every step up to and including a join."""

    steps: list[tuple[int, dict[str, Any]]] = field(default_factory=list)

    @property
    def join(self) -> dict[str, Any] | None:
        if self.steps and self.steps[-1][1].get("kind") == "join":
            return self.steps[-1][1]
        return None

    def title(self) -> str:
        join = self.join
        if join is None:
            return "steps not bound to a port"
        output = _meta(join, "output")
        name = output[len(PORT_PREFIX):] if isinstance(output, str) and output.startswith(PORT_PREFIX) else output
        rep = join.get("output_representation")
        return f"port {name}" + (f" <- {rep}" if rep else "")


def _meta(step: dict[str, Any], key: str) -> Any:
    metadata = step.get("metadata")
    return metadata.get(key) if isinstance(metadata, dict) else None


def _blocks(steps: list[dict[str, Any]]) -> list[_Block]:
    blocks: list[_Block] = []
    current = _Block()
    for index, step in enumerate(steps):
        current.steps.append((index, step))
        if step.get("kind") == "join":
            blocks.append(current)
            current = _Block()
    if current.steps:
        blocks.append(current)
    return blocks


def _consumed(step: dict[str, Any]) -> list[str]:
    names: list[str] = []
    single = _meta(step, "input")
    if isinstance(single, str):
        names.append(single)
    several = _meta(step, "inputs")
    if isinstance(several, list):
        names.extend(x for x in several if isinstance(x, str))
    return names


def _produced(step: dict[str, Any]) -> str | None:
    output = _meta(step, "output")
    if isinstance(output, str):
        return output
    if step.get("kind") == "materialize" and step.get("source_id"):
        return f"src:{step['source_id']}"
    return None


def _adapter_label(step: dict[str, Any]) -> str:
    label = str(step.get("adapter_id"))
    version = _meta(step, "adapter_version")
    if isinstance(version, str):
        label += f" {version}"
    notes = _notes(step)
    return label + (f" [{notes}]" if notes else "")


def _notes(step: dict[str, Any]) -> str:
    notes = []
    scope = step.get("fit_scope")
    if scope and scope != "stateless":
        notes.append(f"fit on {scope}")
    params = _meta(step, "adapter_params")
    if isinstance(params, dict) and params:
        notes.append(", ".join(f"{k}={_short(v)}" for k, v in params.items()))
    if step.get("requires_user_choice"):
        notes.append("user choice required")
    return "; ".join(notes)


def _short(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return text if len(text) <= 40 else text[:37] + "..."


def plan_text(plan: dict[str, Any]) -> str:
    """The plan as lines a person reads top to bottom: one block per port, one
    line per source route (source, its adapters, the representation reached),
    then the alignment and the port binding, and finally the issues."""
    steps = [s for s in plan.get("steps", []) if isinstance(s, dict)]
    lines = [f"plan {plan.get('id')}: {len(steps)} steps, output {plan.get('output_representation')}"]
    # Data names mapped back to the source they carry, so that an align step
    # can say "nir + raman" instead of "step:adapt:0 + step:adapt:1".
    origin: dict[str, str] = {}
    for block in _blocks(steps):
        lines.append("")
        lines.append(block.title())
        route_line = -1  # index in lines of the route being extended, -1 for none
        route_name: str | None = None  # the datum that route has produced so far
        for index, step in block.steps:
            kind = step.get("kind")
            produced = _produced(step)
            consumed = _consumed(step)
            if kind == "materialize":
                source = str(step.get("source_id"))
                lines.append(f"  {source}: {step.get('output_representation')}")
                route_line = len(lines) - 1
                route_name = produced
                if produced:
                    origin[produced] = source
                continue
            if kind == "adapt" and route_line >= 0 and consumed in ([route_name], []):
                lines[route_line] += f" -> {_adapter_label(step)} -> {step.get('output_representation')}"
                if produced:
                    origin[produced] = origin.get(route_name or "", route_name or produced)
                    route_name = produced
                continue
            route_line = -1
            route_name = None
            sources = " + ".join(origin.get(name, name) for name in consumed)
            if kind == "align":
                mode = _meta(step, "alignment")
                lines.append(f"  align ({mode}): {sources}" if mode else f"  align: {sources}")
                if produced:
                    origin[produced] = sources
            elif kind == "join":
                lines.append(f"  join: {sources} -> {produced}")
            else:
                io = f"{step.get('input_representation')} -> {step.get('output_representation')}"
                what = _adapter_label(step) if step.get("adapter_id") else str(kind)
                lines.append(f"  step {index} {kind}: {what} ({io})" + (f" from {sources}" if sources else ""))
                if produced:
                    origin[produced] = produced
    issues = [i for i in plan.get("issues", []) if isinstance(i, dict)]
    lines.append("")
    if not issues:
        lines.append("issues: none")
    else:
        lines.append(f"issues: {len(issues)}")
        for issue in issues:
            lines.append(f"  {issue.get('code')}: {issue.get('message')}")
            choices = issue.get("choices") or []
            if choices:
                lines.append("    choices: " + " | ".join(str(c) for c in choices))
    return "\n".join(lines)


def _dot_id(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def _dot_label(*parts: str) -> str:
    return _dot_id("\n".join(p for p in parts if p))


def plan_dot(plan: dict[str, Any]) -> str:
    """The plan as a Graphviz digraph: one node per step (a source read twice
    is one node), edges named after the data they carry, one cluster per
    port, and one note per issue pointing at the adapters it names."""
    steps = [s for s in plan.get("steps", []) if isinstance(s, dict)]
    blocks = _blocks(steps)
    # Every port, not only the one whose representation ends the plan.
    ports = [block.title() for block in blocks if block.join is not None]
    title = f"plan {plan.get('id')}: " + (", ".join(ports) if ports else f"-> {plan.get('output_representation')}")
    out = [
        "digraph plan {",
        f"  graph [rankdir=LR, labelloc=t, fontname=Helvetica, label={_dot_id(title)}];",
        "  node [fontname=Helvetica, shape=box, style=rounded];",
        "  edge [fontname=Helvetica, fontsize=10];",
    ]
    producer: dict[str, str] = {}
    sources: list[str] = []  # dataset-level nodes, outside the port clusters
    edges: list[str] = []
    adapter_nodes: dict[str, list[str]] = {}
    for number, block in enumerate(blocks):
        body: list[str] = []
        for index, step in block.steps:
            node = f"s{index}"
            kind = step.get("kind")
            produced = _produced(step)
            if kind == "materialize" and produced in producer:
                continue  # the same source datum read again for another port
            attrs = []
            if kind == "materialize":
                attrs = ["shape=cylinder", "style=solid", f"label={_dot_label(str(step.get('source_id')), str(step.get('output_representation')))}"]
            elif kind == "adapt":
                adapter = str(step.get("adapter_id"))
                adapter_nodes.setdefault(adapter, []).append(node)
                version = _meta(step, "adapter_version")
                scope = step.get("fit_scope")
                attrs = [f"label={_dot_label(adapter + (' ' + version if isinstance(version, str) else ''), 'fit on ' + str(scope) if scope != 'stateless' else '', '-> ' + str(step.get('output_representation')))}"]
            elif kind == "align":
                attrs = ["shape=trapezium", "style=solid", f"label={_dot_label('align', str(_meta(step, 'alignment') or ''))}"]
            elif kind == "join":
                attrs = ["shape=doubleoctagon", "style=solid", f"label={_dot_label(str(produced), str(step.get('output_representation')))}"]
            else:
                attrs = [f"label={_dot_label(str(kind), str(step.get('adapter_id') or ''), '-> ' + str(step.get('output_representation')))}"]
            if step.get("requires_user_choice"):
                attrs += ["color=red", "penwidth=2"]
            (sources if kind == "materialize" else body).append(f"    {node} [{', '.join(attrs)}];")
            for name in _consumed(step):
                source = producer.get(name)
                if source is None:
                    source = _dot_id("missing " + name)
                    out.append(f"  {source} [shape=plaintext, style=solid, fontcolor=red];")
                edges.append(f"  {source} -> {node} [label={_dot_id(name)}];")
            if produced and produced not in producer:
                producer[produced] = node
        out.append(f"  subgraph cluster_{number} {{")
        out.append(f"    label={_dot_id(block.title())}; style=dashed;")
        out.extend(body)
        out.append("  }")
    out.extend(line[2:] for line in sources)
    out.extend(edges)
    for number, issue in enumerate(i for i in plan.get("issues", []) if isinstance(i, dict)):
        note = f"issue{number}"
        choices = [str(c) for c in issue.get("choices") or []]
        label = _dot_label(str(issue.get("code")), str(issue.get("message")), ("choices: " + " | ".join(choices)) if choices else "")
        out.append(f"  {note} [shape=note, style=solid, color=orange, label={label}];")
        named = {part.strip() for choice in choices for part in choice.split("->")}
        for adapter in sorted(named):
            for node in adapter_nodes.get(adapter, []):
                out.append(f"  {note} -> {node} [style=dashed, color=orange, arrowhead=none];")
    out.append("}")
    return "\n".join(out)


# --- plan explanations ------------------------------------------------------


def explanation_text(explanation: dict[str, Any]) -> str:
    """Why each port got what it got: per port the representations it
    accepts, then per source the route found (or not), its outcome and the
    reasons it was rejected or lost."""
    lines = ["explanation"]
    for port in explanation.get("ports", []):
        required = "required" if port.get("required") else "optional"
        outcome = str(port.get("outcome", "")).replace("_", " ")
        accepted = ", ".join(str(r) for r in port.get("accepted_representations", [])) or "nothing"
        lines.append(f"port {port.get('name')} ({required}): {outcome}; accepts {accepted}")
        for source in port.get("sources", []):
            route = [str(source.get("native_representation"))]
            path = source.get("path")
            if path is not None:
                route += [str(a) for a in path]
                if source.get("reached") is not None and source.get("reached") != route[0]:
                    route.append(str(source.get("reached")))
            cost = f" (cost {source['cost']})" if source.get("cost") is not None else ""
            lines.append(f"  {source.get('source_id')}: {' -> '.join(route)}{cost}: {source.get('outcome')}")
            lines.extend(f"    - {reason}" for reason in source.get("reasons", []))
    warnings = explanation.get("warnings", [])
    if warnings:
        lines.append("warnings:")
        lines.extend(f"  {w}" for w in warnings)
    return "\n".join(lines)
