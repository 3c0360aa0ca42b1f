import static org.junit.Assert.assertEquals;

import com.tuvo.gvb.client.API;
import java.util.Arrays;

/** Shapes for the shape, annotation and coordinate-reference tests, made through the natives. */
final class ShapeSupport {
  private ShapeSupport() {}

  /** A native call whose status the tables check. */
  interface Call {
    int run();
  }

  static final double SENTINEL = -7.5;

  static long shape() {
    long[] out = {0};
    assertEquals("shapeNew", 0, API.shapeNew(out));
    return out[0];
  }

  static long anno() {
    long[] out = {0};
    assertEquals("annoNew", 0, API.annoNew(out));
    return out[0];
  }

  static long cref() {
    long[] out = {0};
    assertEquals("crefNew", 0, API.crefNew(out));
    return out[0];
  }

  /** A new shape in a coordinate reference of its own: x and y from -1000 on, 1000 units. */
  static long referenced() {
    long c = cref();
    assertEquals("crefSetUnit", 0, API.crefSetUnit(0, new double[] {-1000, -1000, 1000}, c));
    long s = shape();
    assertEquals("shapeSetCoordRef", 0, API.shapeSetCoordRef(c, s));
    API.crefFin(c);
    return s;
  }

  static long polygon(double... ring) { return polygonIn(shape(), ring); }

  static long polygonIn(long s, double... ring) {
    assertEquals("shapeGenPolygon", 0, API.shapeGenPolygon(new int[] {0}, ring, null, null, s));
    return s;
  }

  static long square(double x, double y, double side) {
    return polygon(x, y, x + side, y, x + side, y + side, x, y + side, x, y);
  }

  static long line(double... xy) { return lineIn(shape(), xy); }

  static long lineIn(long s, double... xy) {
    assertEquals("shapeGenSimpleLine", 0, API.shapeGenSimpleLine(new int[] {0}, xy, null, null, s));
    return s;
  }

  static long point(double x, double y) {
    long s = shape();
    assertEquals("shapeGenPoint", 0, API.shapeGenPoint(new double[] {x, y}, null, null, s));
    return s;
  }

  /** A shape from "poly x y ...", "line x y ..." or "point x y". */
  static long parse(String text) {
    String[] words = text.trim().split("\\s+");
    double[] xy = new double[words.length - 1];
    for (int i = 1; i < words.length; ++i) xy[i - 1] = Double.parseDouble(words[i]);
    switch (words[0]) {
      case "poly": return polygon(xy);
      case "line": return line(xy);
      default: return point(xy[0], xy[1]);
    }
  }

  static int pointCount(long s) {
    int[] n = {-1};
    assertEquals("shapePointCount", 0, API.shapePointCount(0, 0, n, s));
    return n[0];
  }

  static int subpartCount(long s, int part) {
    int[] n = {-1};
    assertEquals("shapeSubpartCount", 0, API.shapeSubpartCount(part, n, s));
    return n[0];
  }

  static double area(long s) {
    double[] a = {SENTINEL};
    assertEquals("shapeArea", 0, API.shapeArea(0, a, s));
    return a[0];
  }

  /** All x-y coordinates in stored order. */
  static double[] coords(long s) {
    double[] xy = new double[2 * pointCount(s)];
    assertEquals("shapeAllCoords", 0, API.shapeAllCoords(0, xy, null, null, s));
    return xy;
  }

  static double[] filled(int n) {
    double[] a = new double[n];
    Arrays.fill(a, SENTINEL);
    return a;
  }

  static int[] filledInts(int n) {
    int[] a = new int[n];
    Arrays.fill(a, -7);
    return a;
  }

  static void fin(long... shapes) {
    for (long s : shapes) API.shapeFin(s);
  }
}
