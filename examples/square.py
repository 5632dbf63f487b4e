"""A square face built dart by dart: eight darts, linked along 0 and 1."""

import orvanepy_bin as ov

modeler = ov.Modeler3D("example")
gmap = modeler.make_gmap()
darts = gmap.make_darts(8)

# alpha0 joins the two darts of each edge, alpha1 the two darts of each corner.
for i in range(0, 8, 2):
    gmap.linkAlpha(0, i, i + 1)
for i in range(1, 8, 2):
    gmap.linkAlpha(1, i, (i + 1) % 8)

# A value on the vertex of dart 0, through a user embedding.
position = ov.Ebd("position", [1, 2, 3])
darts[0].set(position, (0.0, 0.0, 0.0))

print(modeler)
print(gmap)
for dart in gmap:
    print(dart, "alpha0 ->", dart.a(0).id, "alpha1 ->", dart.a(1).id)
print("face of dart 0:", sorted(ov.Orbit([0, 1])(gmap, 0)))
print("vertices of the face:", ov.Orbit([0, 1]).sub([1, 2, 3], darts[0]))
print("position of dart 0:", darts[0].get(position))
print("faces:", gmap.extractFaces2D())
vertices, faces = gmap.extractGeometryCompacted3D()
print("compact geometry: vertices", vertices, "faces", faces)
