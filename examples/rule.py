"""A rule with an expression: a square face is copied, each copy dart linked
to its original along alpha3 and labelled from the original's label."""

import orvanepy_bin as ov

modeler = ov.Modeler3D("example")
gmap = modeler.make_gmap()
gmap.make_darts(8)
for i in range(0, 8, 2):
    gmap.linkAlpha(0, i, i + 1)
    gmap.linkAlpha(1, i + 1, (i + 2) % 8)
for i in range(8):
    gmap.ebd(i)["label"] = "d%d" % i

# Left: one hook node `a` whose orbit <0, 1> walks the whole face, one match
# row per dart. Right: `a` kept as it is, and a created node `copy` with the
# same links along 0 and 1, joined to `a` along 3. The copy's <> embedding
# takes the value of the expression `label`.
rule = ov.Rule3D("copy face")
rule.make_leftnode("a", [0, 1], True)
a = rule.make_rightnode("a", [0, 1])


def label(ctx):
    original = ctx.leftpattern[0].id
    return ctx.gmap.ebd(original)["label"] + "'"


copy = rule.make_rightnode("copy", [0, 1], [ov.Expr3DEbdDart("label", label)])
rule.linkRightNodes(3, a, copy)
rule.compile()

gmap.apply(rule, {"a": 0})  # hooks by node name; [0] or InputHooks([0]) work too

print(gmap)
for d in range(8, len(gmap)):
    print(d, gmap.ebd(d)["label"], "alpha3 ->", gmap.a(d, 3).id, "alpha0 ->", gmap.a(d, 0).id)
print("faces:", gmap.extractFaces2D())
