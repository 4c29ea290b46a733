! Writes the reference table for the fixed-format output tests:
! one line per case, "kind|bits of the value in hex|w|d|field", where the
! field is what gfortran's Iw or Fw.d edit descriptor produces.
program fortran_formats
  use, intrinsic :: ieee_arithmetic
  implicit none
  real(8) :: values(30), v
  integer :: widths(6), decs(6), k, j
  integer(8) :: bits
  integer :: ints(9), iw(3)
  ! Single cases at the edges: ties, narrow fields, the optional zero before
  ! the point, negative zero, non-finite values in narrow fields, Fw.0.
  integer, parameter :: nedge = 34
  real(8) :: evals(nedge)
  integer :: ew(nedge), ed(nedge)
  character(len=64) :: field, fmt

  values = [0.0d0, 0.5d0, -0.5d0, 1.0d0, -1.0d0, 2.65d0, 123.456789d0, -123.456789d0, &
            99.9999d0, 100.0d0, 9999.99999d0, 0.000123456d0, -0.000123456d0, 1.0d-12, &
            -1.0d-12, 1.0d10, -1.0d10, 12345678.9d0, 0.333333333333d0, 2.0d0/3.0d0, &
            -999.25d0, 9999999999.25d0, 1.0d17, -5.5555555d0, 304.8d0, 0.05d0, 1.5d-7, &
            0.0d0, 0.0d0, 0.0d0]
  values(28) = ieee_value(v, ieee_quiet_nan)
  values(29) = ieee_value(v, ieee_positive_inf)
  values(30) = ieee_value(v, ieee_negative_inf)
  widths = [14, 16, 18, 20, 8, 5]
  decs = [8, 8, 6, 2, 3, 2]

  do k = 1, size(values)
    do j = 1, size(widths)
      write(fmt, '(a,i0,a,i0,a)') '(F', widths(j), '.', decs(j), ')'
      field = ' '
      write(field, fmt) values(k)
      bits = transfer(values(k), bits)
      write(*, '(a,z16.16,a,i0,a,i0,a,a,a)') 'F|', bits, '|', widths(j), '|', decs(j), '|', &
        field(1:widths(j)), '|'
    end do
  end do

  evals = [0.125d0, 0.375d0, 0.25d0, 2.5d0, 3.5d0, 0.001953125d0, 0.5d0, -0.5d0, -0.5d0, 0.0d0, &
           -0.001d0, -0.01d0, 0.0d0, 0.0d0, 0.0d0, 0.0d0, 0.0d0, 0.0d0, 0.0d0, 0.0d0, &
           0.0d0, 0.0d0, 0.0d0, 0.4d0, 0.4d0, 99.96d0, 99.96d0, 9.5d0, 0.05d0, 0.15d0, &
           123.456d0, -999.25d0, 1.0d0, -0.6d0]
  ew = [5, 5, 5, 5, 5, 14, 4, 5, 4, 5, 4, 3, 3, 2, 7, 8, 4, 3, 8, 9, 3, 2, 3, 2, 1, 5, 4, 2, 4, 4, &
        6, 8, 2, 3]
  ed = [2, 2, 1, 0, 0, 8, 3, 3, 3, 2, 2, 1, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, &
        3, 3, 0, 1]
  evals(10) = sign(0.0d0, -1.0d0)
  evals(13:16) = ieee_value(v, ieee_positive_inf)
  evals(17:20) = ieee_value(v, ieee_negative_inf)
  evals(21:22) = ieee_value(v, ieee_quiet_nan)
  do k = 1, nedge
    write(fmt, '(a,i0,a,i0,a)') '(F', ew(k), '.', ed(k), ')'
    field = ' '
    write(field, fmt) evals(k)
    bits = transfer(evals(k), bits)
    write(*, '(a,z16.16,a,i0,a,i0,a,a,a)') 'F|', bits, '|', ew(k), '|', ed(k), '|', field(1:ew(k)), '|'
  end do

  iw = [12, 8, 4]
  ints = [0, 1, -1, 348, 10001, 2147483647, -2147483647, 123456789, -12345678]
  do k = 1, size(ints)
    do j = 1, 3
      write(fmt, '(a,i0,a)') '(I', iw(j), ')'
      field = ' '
      write(field, fmt) ints(k)
      write(*, '(a,i0,a,i0,a,a,a)') 'I|', ints(k), '|', iw(j), '|0|', field(1:iw(j)), '|'
    end do
  end do
end program fortran_formats
