/*
 * Converts between f64 arrays and typed rows of tuples, linear, quadratic and piecewise functions.
 * Decoding validates the array against its element type, then cuts it into fixed-width rows and
 * builds one value from each. Encoding goes the other way: row_width finds the width and checks
 * the rows, check_fill matches their number to the leading dims, and RowWriter lays them out and
 * hands the buffer to TypedArray::make. Piecewise rows vary in length, so they start with their
 * own count and are padded with zeros to the widest row; write_rows and decode must agree on that
 * layout.
 */
#include "types/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "text.h"

namespace kestrava::codec {

static_assert(std::endian::native == std::endian::little,
              "the codec copies f64 values as stored little-endian bytes");

namespace {

using Kind = ElementType::Kind;

// Cuts the f64 elements into rows of `width` values, handing each row to
// `make` and collecting what it returns.
template <class Row, class Make>
std::vector<Row> cut_rows(const TypedArray& array, size_t width, Make make) {
  // A zero width would divide by zero, so it yields no rows.
  const size_t rows = width == 0 ? 0 : array.size() / width;
  std::vector<Row> out;
  out.reserve(rows);
  // One buffer is reused for all rows, so make must copy what it wants to keep and not hold a
  // reference to it.
  std::vector<double> row(width);
  const uint8_t* data = array.bytes().data();
  for (size_t r = 0; r < rows; ++r) {
    std::memcpy(row.data(), data + r * width * sizeof(double), width * sizeof(double));
    out.push_back(make(row));
  }
  return out;
}

// A row-major f64 array being filled row by row; unused slots stay zero.
class RowWriter {
 public:
  // Sizes the array for `rows` rows of `width` over leading_dims; the overflow
  // texts are the array invariant's own.
  static Result<RowWriter> make(std::span<const size_t> leading_dims, size_t width) {
    std::vector<size_t> shape(leading_dims.begin(), leading_dims.end());
    shape.push_back(width);
    // The size is checked before the buffer is allocated, so an overflowing shape becomes an error
    // and not a wrapped, too small allocation.
    KESTRAVA_TRY(const size_t bytes, byte_size(shape, Dtype::F64));
    return RowWriter(std::move(shape), bytes, width);
  }

  // There is no bounds check: row must be below the row count and slot below the width. A slot
  // that is too large would land in the next row, or past the buffer in the last one.
  void put(size_t row, size_t slot, double v) {
    std::memcpy(bytes_.data() + (row * width_ + slot) * sizeof(double), &v, sizeof v);
  }

  // Moves the buffers out, so the writer is spent afterwards. The rank limit is applied here by
  // TypedArray::make, since byte_size looks at the size alone.
  Result<TypedArray> finish() && {
    return TypedArray::make(std::move(shape_), std::move(bytes_), Dtype::F64);
  }

 private:
  RowWriter(std::vector<size_t> shape, size_t nbytes, size_t width)
      : shape_(std::move(shape)), bytes_(nbytes), width_(width) {}
  std::vector<size_t> shape_;
  std::vector<uint8_t> bytes_;
  size_t width_;
};

// The row width the values need, after checking what only the values
// themselves can tell (tuple arity, step-function y counts).
Result<size_t> row_width(const DecodedValues& values) {
  return std::visit(
      [](const auto& v) -> Result<size_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DecodedValues::Raw>) {
          return invalid(
              "DecodedValues::Raw carries no values to encode: build the TypedArray directly");
        } else if constexpr (std::is_same_v<T, DecodedValues::Tuple>) {
          // Without a first row that has values there is nothing to take the arity from. encode_as
          // handles the case of no rows by asking the declared type.
          if (v.rows.empty() || v.rows.front().empty())
            return invalid(
                "an empty tuple carries no arity, and tuple(0,…) is not a valid element type: "
                "use encode_as to declare the arity, or build the TypedArray directly");
          // The first row sets the arity and the others must match it. A shorter row would
          // otherwise be padded with zeros that look like data, and a longer one would run into
          // its neighbour.
          const size_t arity = v.rows.front().size();
          for (size_t i = 0; i < v.rows.size(); ++i)
            if (v.rows[i].size() != arity)
              return invalid(
                  "tuple rows must all have the same arity: row {} has {} values, expected {}", i,
                  v.rows[i].size(), arity);
          return arity;
        } else if constexpr (std::is_same_v<T, DecodedValues::LinearFunction>) {
          return size_t{2};
        } else if constexpr (std::is_same_v<T, DecodedValues::QuadraticFunction>) {
          return size_t{3};
        } else if constexpr (std::is_same_v<T, DecodedValues::PiecewiseLinear>) {
          // The width is one slot for the count plus two per point of the longest row: at most 3
          // points gives 7. With no points anywhere it is 1, the count slot alone.
          size_t most = 0;
          for (const auto& r : v.rows) most = std::max(most, r.size());
          size_t w;
          if (__builtin_mul_overflow(most, size_t{2}, &w) || __builtin_add_overflow(w, 1, &w))
            return invalid("a piecewise_linear row of {} points is too wide to encode", most);
          return w;
        } else {
          static_assert(std::is_same_v<T, DecodedValues::PiecewiseStep>);
          size_t most = 0;
          for (size_t i = 0; i < v.rows.size(); ++i) {
            const auto& r = v.rows[i];
            // n x-coords bound n - 1 intervals, each with one y. The empty case is split off
            // because 0 - 1 would wrap to the largest size_t.
            const size_t needed = r.x.empty() ? 0 : r.x.size() - 1;
            if (r.y.size() != needed)
              return invalid(
                  "piecewise_step row {} has {} x-coords, so it needs {} y-values, but has {}", i,
                  r.x.size(), needed, r.y.size());
            most = std::max(most, r.x.size());
          }
          // The general width is 1 + n + (n - 1) = 2n, so 3 x-coords take 6 slots. For n = 0 that
          // formula gives 0, yet the count still needs its slot.
          if (most == 0) return size_t{1};
          size_t w;
          if (__builtin_mul_overflow(most, size_t{2}, &w))
            return invalid("a piecewise_step row of {} x-coords is too wide to encode", most);
          return w;
        }
      },
      values.value);
}

size_t row_count(const DecodedValues& values) {
  return std::visit(
      [](const auto& v) -> size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, DecodedValues::Raw>)
          return 0;
        else
          return v.rows.size();
      },
      values.value);
}

// Writes every row of `values` at its layout; the writer is sized already.
void write_rows(const DecodedValues& values, RowWriter& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // encode does not get here with Raw, because row_width has refused it by then.
        if constexpr (std::is_same_v<T, DecodedValues::Raw>) {
          fatal("write_rows called on DecodedValues::Raw");
        } else {
          for (size_t r = 0; r < v.rows.size(); ++r) {
            const auto& row = v.rows[r];
            if constexpr (std::is_same_v<T, DecodedValues::Tuple>) {
              for (size_t i = 0; i < row.size(); ++i) out.put(r, i, row[i]);
            } else if constexpr (std::is_same_v<T, DecodedValues::LinearFunction>) {
              out.put(r, 0, row.proportional);
              out.put(r, 1, row.constant);
            } else if constexpr (std::is_same_v<T, DecodedValues::QuadraticFunction>) {
              out.put(r, 0, row.quadratic);
              out.put(r, 1, row.proportional);
              out.put(r, 2, row.constant);
            } else if constexpr (std::is_same_v<T, DecodedValues::PiecewiseLinear>) {
              // The count comes first, then the points as x, y pairs: point i sits in slots 1 + 2i
              // and 2 + 2i. Slots after the last point stay zero, and the count tells the reader
              // to ignore them.
              out.put(r, 0, static_cast<double>(row.size()));
              for (size_t i = 0; i < row.size(); ++i) {
                out.put(r, 1 + 2 * i, row[i].x);
                out.put(r, 2 + 2 * i, row[i].y);
              }
            } else {
              // The y-values follow this row's own x-coords directly, not those of the widest row.
              // With width 6 and two x-coords the row is 2, x0, x1, y0, 0, 0, so a reader must
              // find the y-values through the count.
              const size_t n = row.x.size();
              out.put(r, 0, static_cast<double>(n));
              for (size_t i = 0; i < n; ++i) out.put(r, 1 + i, row.x[i]);
              for (size_t i = 0; i < row.y.size(); ++i) out.put(r, 1 + n + i, row.y[i]);
            }
          }
        }
      },
      values.value);
}

// Empty leading dims call for exactly one row, because the product of no entries is 1.
Status check_fill(size_t rows, std::span<const size_t> leading_dims) {
  auto expected = element_count(leading_dims);
  if (!expected)
    return invalid("TypedArray: shape {} has more elements than usize can hold",
                   text::list(leading_dims));
  if (rows != *expected)
    return invalid("{} decoded timesteps do not fill leading dims {} ({} expected)", rows,
                   text::list(leading_dims), *expected);
  return {};
}

}  // namespace

// Raw counts as 0 here, so 0 does not tell it apart from a typed value with no rows.
size_t step_count(const DecodedValues& values) { return row_count(values); }

Result<DecodedValues> decode(const TypedArray& array, const ElementType& element_type,
                             size_t leading) {
  // Validation has to come first: the code below takes the width from the shape and the point
  // counts from the data without checking them again.
  KESTRAVA_TRY_VOID(element_type.validate_array(array, leading));
  // Scalars, and arrays of a dtype other than f64, have no row form here, so the caller gets Raw
  // and keeps working with the array itself.
  if (array.dtype() != Dtype::F64 || element_type.kind() == Kind::Scalar)
    return DecodedValues::Raw{};
  switch (element_type.kind()) {
    case Kind::Tuple: {
      // With zero arity the width would be 0 and cut_rows would return no rows, silently losing
      // the number of steps.
      if (element_type.arity() == 0)
        return invalid("element_type {} has no values per timestep, so there is nothing to decode",
                       element_type);
      return DecodedValues::Tuple{cut_rows<std::vector<double>>(
          array, element_type.arity(), [](const std::vector<double>& r) { return r; })};
    }
    case Kind::LinearFunction:
      return DecodedValues::LinearFunction{
          cut_rows<LinearFunction>(array, 2, [](const std::vector<double>& r) {
            return LinearFunction{r[0], r[1]};
          })};
    case Kind::QuadraticFunction:
      return DecodedValues::QuadraticFunction{
          cut_rows<QuadraticFunction>(array, 3, [](const std::vector<double>& r) {
            return QuadraticFunction{r[0], r[1], r[2]};
          })};
    // shape()[leading] is the axis right after the leading dims, the padded width common to all
    // rows.
    case Kind::PiecewiseLinear:
      // validate_array has checked every count against the width.
      return DecodedValues::PiecewiseLinear{cut_rows<std::vector<XyPoint>>(
          array, array.shape()[leading], [](const std::vector<double>& r) {
            const auto n = static_cast<size_t>(r[0]);
            std::vector<XyPoint> points(n);
            for (size_t i = 0; i < n; ++i) points[i] = {r[1 + 2 * i], r[2 + 2 * i]};
            return points;
          })};
    case Kind::PiecewiseStep:
      return DecodedValues::PiecewiseStep{cut_rows<StepFunction>(
          array, array.shape()[leading], [](const std::vector<double>& r) {
            const auto n = static_cast<size_t>(r[0]);
            StepFunction f;
            f.x.assign(r.begin() + 1, r.begin() + 1 + static_cast<ptrdiff_t>(n));
            // For n = 3 the x-coords are r[1] to r[3] and the y-values r[4] and r[5]. For n = 0
            // the range would start at 1 and end at 0, so it is skipped and y stays empty.
            if (n > 0)
              f.y.assign(r.begin() + 1 + static_cast<ptrdiff_t>(n),
                         r.begin() + static_cast<ptrdiff_t>(2 * n));
            return f;
          })};
    case Kind::Scalar:
      break;
  }
  // Scalar has already returned as Raw above, so reaching this means a kind was added without a
  // layout.
  fatal("decode reached an element kind it does not lay out");
}

// The width and row count are settled before allocation, as write_rows does no checking of its
// own. Two linear functions over leading dims [2] give width 2, shape [2, 2] and 32 bytes.
Result<TypedArray> encode(const DecodedValues& values, std::span<const size_t> leading_dims) {
  KESTRAVA_TRY(const size_t width, row_width(values));
  const size_t rows = row_count(values);
  KESTRAVA_TRY_VOID(check_fill(rows, leading_dims));
  KESTRAVA_TRY(auto out, RowWriter::make(leading_dims, width));
  write_rows(values, out);
  return std::move(out).finish();
}

Result<TypedArray> encode_as(const DecodedValues& values, std::span<const size_t> leading_dims,
                             const ElementType& declared) {
  const auto* tuple = std::get_if<DecodedValues::Tuple>(&values.value);
  if (tuple && tuple->rows.empty() && declared.kind() == Kind::Tuple) {
    // No rows carry no arity: the declared type gives the row width.
    const auto steps = element_count(leading_dims);
    // No rows can fill only leading dims whose product is 0. Dims of [4] expect 4 rows, and empty
    // dims expect 1, so both are refused.
    if (leading_dims.empty() || !steps || *steps != 0) {
      if (!steps)
        return invalid("TypedArray: shape {} has more elements than usize can hold",
                       text::list(leading_dims));
      return invalid("0 decoded timesteps do not fill leading dims {} ({} expected)",
                     text::list(leading_dims), *steps);
    }
    // The writer is finished without a put(): leading dims [0] and a declared arity of 3 give
    // shape [0, 3] with no bytes.
    KESTRAVA_TRY(auto out, RowWriter::make(leading_dims, declared.arity()));
    KESTRAVA_TRY(auto array, std::move(out).finish());
    KESTRAVA_TRY_VOID(declared.validate_array(array, leading_dims.size()));
    return array;
  }
  // In the general path the values choose the width, and the declared type is then checked against
  // the finished array, so a mismatch is an error and not a conversion.
  KESTRAVA_TRY(auto array, encode(values, leading_dims));
  KESTRAVA_TRY_VOID(declared.validate_array(array, leading_dims.size()));
  return array;
}

std::optional<ElementType> element_type_of(const DecodedValues& values) {
  // The case numbers are positions in the variant, so they must follow the order in which
  // DecodedValues lists its alternatives.
  switch (values.value.index()) {
    case 0:
      return std::nullopt;
    case 1: {
      // The first row alone gives the arity, and no rows give 0. Rows of unequal length go
      // unnoticed here; row_width reports them when encoding.
      const auto& rows = std::get<DecodedValues::Tuple>(values.value).rows;
      return ElementType::Tuple(rows.empty() ? 0 : rows.front().size(), Dtype::F64);
    }
    case 2:
      return ElementType::LinearFunction();
    case 3:
      return ElementType::QuadraticFunction();
    case 4:
      return ElementType::PiecewiseLinear();
    default:
      return ElementType::PiecewiseStep();
  }
}

}  // namespace kestrava::codec
